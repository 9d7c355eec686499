#!/usr/bin/env python3
"""Makes a benchmark pair: OLD from real binaries (about MIB MiB), NEW a
modified copy as a rebuild makes one: scattered bytes changed (addresses),
a few stretches inserted, replaced and removed."""
import glob
import os
import random
import sys

old_path, new_path, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
want = mib << 20
sources = sorted(p for p in glob.glob('/usr/lib/x86_64-linux-gnu/*.so*') + glob.glob('/usr/bin/*')
                 if os.path.isfile(p) and not os.path.islink(p) and os.path.getsize(p) > (1 << 20))
data = bytearray()
for path in sources:
    if len(data) >= want:
        break
    with open(path, 'rb') as f:
        data += f.read(want - len(data))
with open(old_path, 'wb') as f:
    f.write(data)

rng = random.Random(7)
new = bytearray(data)
for _ in range(len(new) // 4096):  # one changed 4-byte word per 4 KiB on average
    at = rng.randrange(len(new) - 4)
    new[at:at + 4] = rng.randbytes(4)
for _ in range(40):
    at, length = rng.randrange(len(new)), rng.randrange(1, 64 << 10)
    kind = rng.randrange(3)
    if kind == 0:
        new[at:at] = rng.randbytes(length)
    elif kind == 1:
        new[at:at + length] = rng.randbytes(length)
    else:
        del new[at:at + length]
with open(new_path, 'wb') as f:
    f.write(new)
