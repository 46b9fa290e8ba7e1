#!/usr/bin/env python3
"""The web console's first load in headless Chromium: how many requests and how many bytes the
browser fetches until the login page is ready, from a fresh profile (nothing cached).

    /usr/bin/python3 bench/web_first_load.py --dvrd build/release/dvrd/kestrune-dvrd \
        --camsim build/release/camsim/kestrune-camsim       # a daemon of its own, on loopback
    /usr/bin/python3 bench/web_first_load.py --url https://127.0.0.1:8443/   # a running daemon

Bytes are the Resource Timing figures: body as sent (encodedBodySize) and on the wire with the
headers (transferSize). Nothing is asserted.
"""
import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'web'))
import console_test  # noqa: E402  (its Chromium)
from daemon_backend import Daemon  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--url', help='a running console (default: a daemon of its own)')
    ap.add_argument('--dvrd', help='kestrune-dvrd, without --url')
    ap.add_argument('--camsim', help='kestrune-camsim, without --url')
    ap.add_argument('--runs', type=int, default=3)
    args = ap.parse_args()
    backend = None
    url = args.url
    if not url:
        if not (args.dvrd and args.camsim):
            ap.error('give --url, or --dvrd and --camsim')
        backend = Daemon(args.dvrd, args.camsim)
        url = backend.url
    try:
        for run in range(args.runs):
            driver = console_test.chromium(1280, 900)
            try:
                driver.get(url)
                console_test.WebDriverWait(driver, 60).until(
                    lambda d: d.find_element('id', 'login-view').is_displayed())
                entries = driver.execute_script(
                    'return performance.getEntriesByType("navigation").concat('
                    'performance.getEntriesByType("resource")).map(e => '
                    '[e.name, e.encodedBodySize, e.transferSize]);')
            finally:
                driver.quit()
            body = sum(e[1] for e in entries)
            wire = sum(e[2] for e in entries)
            if run == 0:
                for name, size, transfer in entries:
                    print(f'  {size:7d} B body {transfer:7d} B wire  {name.replace(url, "/")}')
            print(f'run {run + 1}: {len(entries)} requests, {body} B of bodies, {wire} B on the wire')
    finally:
        if backend:
            backend.close()


if __name__ == '__main__':
    main()
