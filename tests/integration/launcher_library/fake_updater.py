#!/usr/bin/env python3
"""An updater that misbehaves, for the launcher library's tests: started as
`fake_updater.py PIPE MODE [ARG]`, it connects to the launcher's socket and
sends what MODE says, then exits with code 7.

    bytes HEX          those bytes, then close
    cut HEX N          the first N bytes of HEX, then close
    slow HEX           HEX one byte at a time, 20 ms apart, then close
    echo               reads one packet from the launcher and sends it back as a
                       text message (id 5) carrying its bytes in hex, then close
    silent             connects, reads until the launcher closes the pipe
    never              exits without connecting
    late               waits until the launcher has stopped listening (its
                       socket gone), then tries to connect: exits with 9 when
                       it cannot, as the updater does with no pipe to open
                       (8: the socket never went)
"""

import socket
import sys
import time

pipe, mode = sys.argv[1], sys.argv[2]
if mode == "never":
    sys.exit(7)
if mode == "late":
    import os
    for look in range(2000):
        if not os.path.exists(pipe):
            break
        time.sleep(0.01)
    else:
        sys.exit(8)
    try:
        socket.socket(socket.AF_UNIX, socket.SOCK_STREAM).connect(pipe)
    except OSError:
        sys.exit(9)
    sys.exit(7)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(pipe)
if mode == "bytes":
    s.sendall(bytes.fromhex(sys.argv[3]))
elif mode == "cut":
    s.sendall(bytes.fromhex(sys.argv[3])[: int(sys.argv[4])])
elif mode == "slow":
    for b in bytes.fromhex(sys.argv[3]):
        s.sendall(bytes([b]))
        time.sleep(0.02)
elif mode == "echo":
    length = int.from_bytes(s.recv(2, socket.MSG_WAITALL), "little")
    body = s.recv(length, socket.MSG_WAITALL)
    text = (len(body).to_bytes(2, "little") + body).hex().encode()
    s.sendall((2 + len(text)).to_bytes(2, "little") + bytes([5, len(text)]) + text)
elif mode == "silent":
    while s.recv(4096):
        pass
s.close()
sys.exit(7)
