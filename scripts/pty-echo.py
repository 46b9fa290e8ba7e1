#!/usr/bin/env python3
"""Opens a pseudo-terminal, prints the path of its device side, then sends back every byte
that arrives, until stdin closes. The Wine stage links a COM port to it."""
import os
import pty
import select
import sys
import termios
import tty

master, slave = pty.openpty()
tty.setraw(slave)
print(os.ttyname(slave), flush=True)
while True:
    ready, _, _ = select.select([master, sys.stdin], [], [])
    if sys.stdin in ready and not os.read(sys.stdin.fileno(), 1):
        break
    if master in ready:
        try:
            data = os.read(master, 4096)
        except OSError:
            continue
        os.write(master, data)
