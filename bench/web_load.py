#!/usr/bin/env python3
"""kestrune-dvrd's memory with the web console on, idle and with 16 browser-like sessions
upgrading the 16 coax channels at once, and each channel's upgrade time against the protocol's
pauses (3000 ms after the handshake, 1000 ms after each 1024-byte block).

    /usr/bin/python3 bench/web_load.py --dvrd build/release/dvrd/kestrune-dvrd \\
        --camsim build/release/camsim/kestrune-camsim [--blocks 32] [--sessions 16]

Each session is an HTTPS client from a loopback address of its own (127.0.0.2, ...), as 16
phones on the site's network would be, so the console's default bounds per address hold: it
logs in (SCRAM), uploads its image with the image's SHA-256, and follows the upgrade's
server-sent events to the end. The channels hold strict simulated cameras inside the daemon.
RSS is the daemon's VmRSS from /proc, sampled every 100 ms. Nothing is asserted.
"""
import argparse
import hashlib
import os
import statistics
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'web'))
from daemon_backend import Client, Daemon  # noqa: E402


def rss_mb(pid):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1]) / 1024
    return 0.0


def threads(pid):
    return len(os.listdir(f'/proc/{pid}/task'))


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.samples, self.stopping = pid, [], False

    def run(self):
        while not self.stopping:
            self.samples.append(rss_mb(self.pid))
            time.sleep(0.1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--dvrd', required=True)
    ap.add_argument('--camsim', required=True)
    ap.add_argument('--blocks', type=int, default=32)
    ap.add_argument('--sessions', type=int, default=16)
    args = ap.parse_args()
    channels = list(range(11, 11 + args.sessions))
    daemon = Daemon(args.dvrd, args.camsim, simulated={n: ['id=1,type=B,strict'] for n in channels})
    try:
        pid = daemon.dvrd.pid
        time.sleep(2)
        print(f'idle, console on, {len(channels)} simulated channels: RSS {rss_mb(pid):.1f} MB, '
              f'{threads(pid)} threads')
        clients = [Client(daemon, source=f'127.0.0.{i + 2}').login() for i in range(len(channels))]
        print(f'{len(clients)} sessions logged in: RSS {rss_mb(pid):.1f} MB')
        image = bytes((i * 13 + 5) % 256 for i in range(args.blocks * 1024))
        digest = hashlib.sha256(image).hexdigest()
        pauses = 3.0 + args.blocks
        results = {}

        def upgrade(client, channel):
            posted = time.monotonic()
            status, body = client.upgrade(channel, 1, 'R2460B__v1.bin', image, sha256=digest)
            accepted = time.monotonic()
            if status != 202:
                results[channel] = (None, None, f'refused {status}: {body}')
                return
            last = body
            for last in client.events(channel):
                if last.get('state') == 'ended':
                    break
            results[channel] = (accepted - posted, time.monotonic() - accepted, last)

        sampler = Sampler(pid)
        sampler.start()
        workers = [threading.Thread(target=upgrade, args=(c, n)) for c, n in zip(clients, channels)]
        wall = time.monotonic()
        for w in workers:
            w.start()
        time.sleep(pauses / 2)
        middle = (rss_mb(pid), threads(pid))
        for w in workers:
            w.join()
        wall = time.monotonic() - wall
        sampler.stopping = True
        sampler.join()
        time.sleep(1)
        print(f'{len(channels)} upgrades of {args.blocks} blocks at once: RSS in the middle {middle[0]:.1f} MB '
              f'({middle[1]} threads), at most {max(sampler.samples):.1f} MB sampled, '
              f'{rss_mb(pid):.1f} MB after; {wall:.1f} s for all')
        print(f'prescribed pauses per upgrade: {pauses * 1000:.0f} ms')
        print('upload: the POST until its 202 (the image, Read Version, the checks); bus: from the 202')
        print('until the ended event (the download on the bus, and the event\'s way back)')
        print(' channel  upload ms    bus ms   over p.  end')
        overs = []
        for channel in channels:
            upload, seconds, last = results.get(channel, (None, None, 'no result'))
            if seconds is None:
                print(f'    CH{channel - 10:<3}  {last}')
                continue
            over = (seconds - pauses) / pauses * 100
            overs.append(over)
            print(f'    CH{channel - 10:<3} {upload * 1000:9.0f} {seconds * 1000:9.0f} {over:8.2f}%  {last.get("text")} '
                  f'(block {last.get("block")} of {last.get("blocks")})')
        if overs:
            print(f'over the pauses: least {min(overs):.2f} %, median {statistics.median(overs):.2f} %, '
                  f'most {max(overs):.2f} %')
    finally:
        daemon.close()


if __name__ == '__main__':
    main()
