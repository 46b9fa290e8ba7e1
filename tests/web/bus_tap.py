#!/usr/bin/env python3
"""A bus tap: a pseudo-terminal for kestrune-dvrd, relayed to kestrune-camsim's, that appends
every byte the daemon sends to RECORD and answers Read Version for one hostile camera whose
version text carries markup (which the simulator, as strict as a real camera, never sends).

    bus_tap.py SIMULATOR_PTY RECORD      # prints "pty PATH" (the daemon's side), then relays

A process of its own, so that the test's own work never delays the relay: the strict cameras
judge the pauses between blocks by when the bytes reach them.
"""
import errno
import os
import pty
import select
import signal
import sys
import time
import tty

MARKUP_CAMERA = 7
# Read as a form A version text of 11 bytes: the type letter B at its end.
MARKUP_VERSION = b'1.2.3<hr>4B'


def frame(camera, cmd1, cmd2, d1=0, d2=0):
    body = bytes([camera, cmd1, cmd2, d1, d2])
    return b'\xff' + body + bytes([sum(body) & 0xFF])


def main():
    simulator, record_path = sys.argv[1], sys.argv[2]
    master, slave = pty.openpty()
    path = os.ttyname(slave)
    os.close(slave)  # the daemon opens it, exclusively, when a client opens the port
    sim = os.open(simulator, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(sim)
    record = os.open(record_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print('pty', path, flush=True)
    recent = b''
    ask = frame(MARKUP_CAMERA, 0x90, 0x20)
    while True:
        ready, _, _ = select.select([master, sim], [], [], 1)
        if master in ready:
            try:
                chunk = os.read(master, 4096)
            except OSError as e:
                # No one has the daemon's side open: wait for the next open.
                if e.errno != errno.EIO:
                    raise
                time.sleep(0.01)
                continue
            os.write(sim, chunk)
            os.write(record, chunk)
            recent = (recent + chunk)[-7:]
            if recent == ask:
                os.write(master, MARKUP_VERSION)
        if sim in ready:
            chunk = os.read(sim, 4096)
            try:
                os.write(master, chunk)
            except OSError:
                pass  # an answer to no one: the daemon closed the port


if __name__ == '__main__':
    main()
