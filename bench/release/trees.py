#!/usr/bin/env python3
"""Two game folders compared, for the release benchmark.
  trees.py lists OLD NEW OUT_DIR   writes OUT_DIR/changed, added, removed (one path a line)
  trees.py same A B [--modes] [--folders]
      exits 1, naming the differences, unless A and B hold the same files with
      the same bytes (and permission bits, and the same folders, if asked)."""
import filecmp
import os
import stat
import sys


def walk(root):
    files, folders = {}, set()
    for folder, subfolders, names in os.walk(root):
        for name in subfolders:
            folders.add(os.path.relpath(os.path.join(folder, name), root))
        for name in names:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            if not stat.S_ISREG(info.st_mode):
                sys.exit('%s: not a plain file' % path)
            files[os.path.relpath(path, root)] = stat.S_IMODE(info.st_mode)
    return files, folders


def lists(old, new, out):
    old_files, _ = walk(old)
    new_files, _ = walk(new)
    changed = [p for p in sorted(new_files) if p in old_files and
               (old_files[p] != new_files[p] or not filecmp.cmp(os.path.join(old, p), os.path.join(new, p), False))]
    added = [p for p in sorted(new_files) if p not in old_files]
    removed = [p for p in sorted(old_files) if p not in new_files]
    for name, paths in (('changed', changed), ('added', added), ('removed', removed)):
        with open(os.path.join(out, name), 'w') as f:
            f.writelines(p + '\n' for p in paths)


def same(a, b, modes, folders):
    a_files, a_folders = walk(a)
    b_files, b_folders = walk(b)
    problems = ['only in %s: %s' % (a, p) for p in sorted(set(a_files) - set(b_files))]
    problems += ['only in %s: %s' % (b, p) for p in sorted(set(b_files) - set(a_files))]
    for p in sorted(set(a_files) & set(b_files)):
        if not filecmp.cmp(os.path.join(a, p), os.path.join(b, p), False):
            problems.append('bytes differ: ' + p)
        elif modes and a_files[p] != b_files[p]:
            problems.append('mode %03o, not %03o: %s' % (a_files[p], b_files[p], p))
    if folders:
        problems += ['folder only in %s: %s' % (a, p) for p in sorted(a_folders - b_folders)]
        problems += ['folder only in %s: %s' % (b, p) for p in sorted(b_folders - a_folders)]
    if problems:
        print('\n'.join(problems[:20]), file=sys.stderr)
        sys.exit(1)


if sys.argv[1] == 'lists':
    lists(*sys.argv[2:5])
else:
    same(sys.argv[2], sys.argv[3], '--modes' in sys.argv, '--folders' in sys.argv)
