#!/usr/bin/env python3
"""Makes a game folder of about MIB MiB and its next version, as a rebuild
leaves them: OLD_DIR (1.0) and NEW_DIR (1.1), both new folders.
  make_game.py OLD_DIR NEW_DIR MIB

Content: text and config files (small), structured level data (compressible),
executables and libraries, assets taken from real binaries (medium) and a few
large archives. Binary bytes come from /usr/lib/x86_64-linux-gnu/*.so* and
/usr/bin/*; bytes a rebuild brings in are such bytes with their values
permuted, so that they are new to every tool yet look like code.
The next version: text files with lines edited, added and removed; binaries
with scattered words changed (addresses) and stretches inserted, replaced and
removed; a few files added, a folder and some assets removed, an empty
folder added. Changed and added files hold about 10 % of the game's bytes.
Everything follows from fixed seeds: the same MIB gives the same pair."""
import glob
import os
import random
import sys

old_root, new_root, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
total = mib << 20
KIB, MIB_ = 1 << 10, 1 << 20


class Pool:
    """Real binaries, end to end; taken in order (old content) or, permuted,
    from anywhere (what a rebuild adds)."""

    def __init__(self, want):
        sources = sorted(p for p in glob.glob('/usr/lib/x86_64-linux-gnu/*.so*') + glob.glob('/usr/bin/*')
                         if os.path.isfile(p) and not os.path.islink(p) and os.path.getsize(p) > 64 * KIB)
        data = bytearray()
        for path in sources:
            if len(data) >= want:
                break
            with open(path, 'rb') as f:
                data += f.read(want - len(data))
        self.data = bytes(data)
        self.at = 0

    def take(self, n):
        out = bytearray()
        while len(out) < n:  # wraps around on a game larger than the system's binaries
            part = self.data[self.at:self.at + n - len(out)]
            out += part
            self.at = (self.at + len(part)) % len(self.data)
        return out

    def fresh(self, n, rng):
        table = list(range(256))
        rng.shuffle(table)
        out = bytearray()
        while len(out) < n:
            at = rng.randrange(len(self.data))
            out += self.data[at:at + n - len(out)]
        return bytearray(out.translate(bytes(table)))


def low_alphabet(rng):
    """A byte map onto a few values: data with a binary layout that packs well."""
    values = rng.sample(range(256), 12) + [0] * 4
    return bytes(values[b % 16] for b in range(256))


def level_data(pool, n, rng, fresh=False):
    """Records: bytes of few values, zero padding, now and then a text tag."""
    table = low_alphabet(rng)
    out = bytearray()
    while len(out) < n:
        length = rng.randrange(256, 4096)
        chunk = pool.fresh(length, rng) if fresh else pool.take(length)
        out += chunk.translate(table)
        out += bytes(rng.randrange(16, 512))
        if rng.random() < 0.05:
            out += b'SECTION %08d name=%s\n' % (rng.randrange(10 ** 8), rng.choice(WORDS).encode())
    return out[:n]


WORDS = ['alpha', 'bridge', 'castle', 'dragon', 'ember', 'forest', 'glade', 'harbor', 'iron', 'jade', 'keep',
         'lantern', 'marsh', 'north', 'oak', 'pass', 'quarry', 'river', 'stone', 'tower', 'under', 'vale',
         'watch', 'yard', 'zenith', 'shadow', 'light', 'sword', 'shield', 'gold', 'silver', 'winter']


def text_lines(kind, n, rng):
    lines = []
    size = 0
    while size < n:
        if kind == 'cfg':
            line = '%s_%s = %d' % (rng.choice(WORDS), rng.choice(WORDS), rng.randrange(100000))
        elif kind == 'lua':
            line = '%slocal %s = %s(%d, "%s")' % ('    ' * rng.randrange(4), rng.choice(WORDS), rng.choice(WORDS),
                                                   rng.randrange(1000), rng.choice(WORDS))
        else:
            line = '%s.%d = "%s"' % (rng.choice(WORDS), rng.randrange(5000),
                                     ' '.join(rng.choice(WORDS) for _ in range(rng.randrange(3, 14))).capitalize())
        lines.append(line)
        size += len(line) + 1
    return lines


def edit_text(data, kind, rng):
    out = []
    for line in data.decode().split('\n'):
        r = rng.random()
        if r < 0.03:
            out.extend(text_lines(kind, 1, rng))          # a line changed
        elif r < 0.04:
            continue                                       # a line removed
        else:
            out.append(line)
            if r > 0.99:
                out.extend(text_lines(kind, 60, rng))      # lines added
    return '\n'.join(out).encode()


def edit_binary(data, rng, make_bytes, word_every, big_every):
    """A rebuild: a changed 4-byte word per word_every bytes on average, and a
    stretch (1 byte to 64 KiB) inserted, replaced or removed per big_every bytes."""
    new = bytearray(data)
    for _ in range(len(new) // word_every):
        at = rng.randrange(max(1, len(new) - 4))
        new[at:at + 4] = rng.randbytes(4)
    for _ in range(max(1, len(new) // big_every)):
        at, length = rng.randrange(len(new)), rng.randrange(1, 64 * KIB)
        kind = rng.randrange(3)
        if kind == 0:
            new[at:at] = make_bytes(length)
        elif kind == 1:
            new[at:at + length] = make_bytes(length)
        else:
            del new[at:at + length]
    return new


def log_uniform(rng, low, high):
    return int(low * (high / low) ** rng.random())


def write(root, name, data, mode=0o644):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
    os.chmod(path, mode)


def main():
    rng = random.Random(22)
    pool = Pool(total)
    old = {}  # name -> (kind, bytes, mode)

    # Small files: configuration, localized text, scripts.
    kinds = [('config', 'cfg'), ('text', 'txt'), ('scripts', 'lua')]
    for i in range(max(40, mib // 4)):
        folder, kind = kinds[i % 3]
        name = '%s/%s_%s_%03d.%s' % (folder, rng.choice(WORDS), rng.choice(WORDS), i, kind)
        old[name] = (kind, '\n'.join(text_lines(kind, log_uniform(rng, 200, 48 * KIB), rng)).encode(), 0o644)
    old['text/Read Me.txt'] = ('txt', b'Brennamor 1.0\nThe first release.\n', 0o644)
    old['uninstall.sh'] = ('sh', b'#!/bin/sh\necho uninstalling\n', 0o755)
    old['version.txt'] = ('ver', b'1.0\n', 0o644)

    # Executables and libraries.
    old['bin/brennamor'] = ('exe', pool.take(total * 2 // 100), 0o755)
    old['bin/libengine.so'] = ('exe', pool.take(total * 15 // 1000), 0o755)
    old['bin/libaudio.so'] = ('bin', pool.take(total // 100), 0o755)

    # Large archives.
    for i, share in enumerate((10, 8, 6, 2)):
        old['data/archive%d.pak' % i] = ('bin', pool.take(total * share // 100), 0o644)

    # Levels: compressible, 15 % of the game.
    size = 0
    while size < total * 15 // 100:
        n = log_uniform(rng, 128 * KIB, max(256 * KIB, min(8 * MIB_, total // 32)))
        old['levels/level_%03d.dat' % len(old)] = ('level', level_data(pool, n, rng), 0o644)
        size += n

    # A folder the next version drops.
    for i in range(3):
        old['legacy/old_%d.cfg' % i] = ('cfg', '\n'.join(text_lines('cfg', 3000, rng)).encode(), 0o644)
    old['legacy/old_assets.bin'] = ('bin', pool.take(total // 200), 0o644)

    # Medium assets fill the rest.
    size = sum(len(v[1]) for v in old.values())
    groups = ['textures', 'sounds', 'models', 'fonts', 'video']
    while size < total:
        n = min(total - size, log_uniform(rng, 64 * KIB, max(128 * KIB, min(16 * MIB_, total // 16))))
        name = 'assets/%s/asset_%04d.bin' % (rng.choice(groups), len(old))
        old[name] = ('bin', pool.take(n), 0o644)
        size += n

    # ---- the next version
    new = {}
    changed = added = 0
    fresh_code = lambda n: pool.fresh(n, rng)
    for name, (kind, data, mode) in old.items():
        if name.startswith('legacy/'):
            continue
        if kind in ('cfg', 'txt', 'lua') and rng.random() < 0.25:
            data = edit_text(data, kind, rng)
            changed += len(data)
        elif name == 'bin/brennamor' or name == 'bin/libengine.so':
            data = edit_binary(data, rng, fresh_code, 1 * KIB, 1 * MIB_)
            changed += len(data)
        elif name == 'data/archive3.pak':
            data = edit_binary(data, rng, fresh_code, 16 * KIB, 2 * MIB_)
            changed += len(data)
        elif kind == 'level' and rng.random() < 0.08:
            data = edit_binary(data, rng, lambda n: level_data(pool, n, rng, fresh=True), 8 * KIB, 1 * MIB_)
            changed += len(data)
        new[name] = (kind, data, mode)
    new['version.txt'] = ('ver', b'1.1\n', 0o644)
    new['text/Read Me.txt'] = ('txt', b'Brennamor 1.1\nNew: the second region.\n', 0o644)

    # Medium assets: some changed, some removed, until changed files hold 8.5 %.
    assets = [name for name in new if name.startswith('assets/')]
    rng.shuffle(assets)
    removed = 0
    for name in assets:
        kind, data, mode = new[name]
        if removed < total // 100 and rng.random() < 0.2:
            del new[name]
            removed += len(data)
        elif changed < total * 85 // 1000:
            data = edit_binary(data, rng, fresh_code, 4 * KIB, 1 * MIB_)
            new[name] = (kind, data, mode)
            changed += len(data)

    # Added: assets, a level, text, an executable: 2 %.
    new['bin/crash_reporter'] = ('exe', pool.fresh(total * 3 // 1000, rng), 0o755)
    new['levels/region2.dat'] = ('level', level_data(pool, total * 5 // 1000, rng, fresh=True), 0o644)
    for i in range(6):
        name = 'text/region2_%d.txt' % i
        new[name] = ('txt', '\n'.join(text_lines('txt', log_uniform(rng, 500, 32 * KIB), rng)).encode(), 0o644)
    size = 0
    while size < total // 100:
        n = min(total // 100 - size + 64 * KIB, log_uniform(rng, 64 * KIB, max(128 * KIB, total // 64)))
        new['assets/region2/asset_%04d.bin' % len(new)] = ('bin', pool.fresh(n, rng), 0o644)
        size += n

    for root, files in ((old_root, old), (new_root, new)):
        os.makedirs(root)
        for name, (kind, data, mode) in sorted(files.items()):
            write(root, name, data, mode)
    os.makedirs(os.path.join(new_root, 'saves'))
    print('old %d files, new %d files; %d bytes in changed files, %d removed from assets' %
          (len(old), len(new), changed, removed))


main()
