#!/usr/bin/env python3
"""A campaign over many sites, in real time (not a test: it asserts nothing but says when a
camera took the image other than once):
  - from one laptop, with its own SQLite record: the campaign's wall time against its slowest
    bus (each bus's first camera begun to last camera ended, from the record), the record's
    size per upgrade, and the client's peak RSS;
  - the same campaign with a PostgreSQL record and several runner processes sharing it: the
    wall time, and the proof that no bus was done twice (every camera took its image once, and
    each bus's cameras were all done by one runner).

  bench/campaign_bench.py --build build/bench [--sites 64] [--cameras 4] [--blocks 8] [--runners 4]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'campaign'))
import fleet  # noqa: E402
import pg  # noqa: E402

IMAGE = 'R2460B_V02.bin'
LAST_CPU = 0.0  # the CPU time (user and system) of the last run of peak_rss_mib


def peak_rss_mib(args, folder, env, log):
    """Runs kestrune-cli with its output to the file log (a pipe read slowly would hold the
    program back); (exit code, seconds, peak RSS in MiB, output)."""
    start = time.monotonic()
    with open(log, 'w') as out:
        p = subprocess.Popen(args, cwd=folder, env=env, stdout=out, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(p.pid, 0)
    seconds = time.monotonic() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    global LAST_CPU
    LAST_CPU = usage.ru_utime + usage.ru_stime
    with open(log, encoding='utf-8', errors='replace') as f:
        return p.returncode, seconds, usage.ru_maxrss / 1024.0, f.read()


def bus_spans(notes):
    """{bus: (first start ms, last end ms)} from the cameras' notes."""
    spans = {}
    for n in notes:
        if not n.get('started') or not n.get('ended'):
            continue
        lo, hi = spans.get(n['bus'], (n['started'], n['ended']))
        spans[n['bus']] = (min(lo, n['started']), max(hi, n['ended']))
    return spans


def sqlite_notes(path):
    import sqlite3
    with sqlite3.connect(path) as db:
        return [json.loads(r[0]) for r in db.execute('SELECT note FROM campaign_cameras')]


def report_spans(what, wall, notes):
    spans = bus_spans(notes)
    if not spans:
        print(f'{what}: no camera has both a start and an end in the record')
        return
    slowest = max(hi - lo for lo, hi in spans.values()) / 1000.0
    first = min(lo for lo, _ in spans.values())
    last = max(hi for _, hi in spans.values())
    upgrades = (last - first) / 1000.0
    print(f'{what}: wall time {wall:.1f} s (the plan included); the upgrades {upgrades:.1f} s; '
          f'slowest bus {slowest:.1f} s; ratio {wall / slowest:.3f} (whole run), '
          f'{upgrades / slowest:.3f} (upgrades)')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--build', required=True, help='a build folder (build/ci or build/bench)')
    ap.add_argument('--sites', type=int, default=64)
    ap.add_argument('--cameras', type=int, default=4)
    ap.add_argument('--blocks', type=int, default=8)
    ap.add_argument('--runners', type=int, default=4)
    ap.add_argument('--skip-postgres', action='store_true')
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    cli = os.path.join(a.build, 'cli', 'kestrune-cli')
    dvrd = os.path.join(a.build, 'dvrd', 'kestrune-dvrd')
    camsim = os.path.join(a.build, 'camsim', 'kestrune-camsim')
    folder = tempfile.mkdtemp(prefix='kes-campaign-bench-')
    ids = list(range(1, a.cameras + 1))
    cams = [f'id={i},type=B,form=A,next=1.3.0' for i in ids]
    print(f'campaign: {a.sites} sites x {a.cameras} cameras, image of {a.blocks} blocks')
    sites = []
    try:
        fleet.write_image(os.path.join(folder, IMAGE), a.blocks)

        # One site more than the campaign's: a campaign of that one alone is the measure of a
        # bus's time, the whole run (logins, plan, upgrades) as the user waits for it.
        sites = fleet.start_sites(dvrd, camsim, folder, [cams] * (a.sites + 1))
        reference = sites.pop()
        fleet.write_inventory(os.path.join(folder, 'one.toml'), [reference], [ids])
        fleet.write_inventory(os.path.join(folder, 'sites.toml'), sites, [ids] * a.sites)
        record = os.path.join(folder, 'record.sqlite')
        env = fleet.cli_env(folder, record)
        code, alone, _, out = peak_rss_mib(
            [cli, 'campaign', '--record', os.path.join(folder, 'one.sqlite'), 'start', 'one',
             '--inventory', 'one.toml', IMAGE], folder, env, os.path.join(folder, 'one.log'))
        reference.close()
        if code != 0:
            print(out[-4000:])
            print(f'the campaign of one site failed ({code})')
            return 1
        print(f'one site alone: {alone:.1f} s (client CPU {LAST_CPU:.1f} s)')
        code, wall, rss, out = peak_rss_mib(
            [cli, '--jobs', str(a.sites), 'campaign', 'start', 'all', '--inventory', 'sites.toml',
             IMAGE], folder, env, os.path.join(folder, 'all.log'))
        if code != 0:
            failed = [line for line in out.splitlines() if line.startswith('kestrune-cli:')]
            print(f'the campaign ended with {code}:')
            print('\n'.join(failed[-20:]))
        report_spans('one laptop (SQLite)', wall, sqlite_notes(record))
        print(f'one laptop (SQLite): {a.sites} sites in {wall:.1f} s, one site alone {alone:.1f} s: '
              f'ratio {wall / alone:.3f}')
        size = sum(os.path.getsize(p) for p in (record, record + '-wal') if os.path.exists(p))
        upgrades = a.sites * a.cameras
        print(f'one laptop (SQLite): record {size / 1024:.0f} KiB after {upgrades} upgrades '
              f'(their readings too): {size / upgrades / 1024:.2f} KiB per upgrade; '
              f'client peak RSS {rss:.1f} MiB, client CPU {LAST_CPU:.1f} s')
        starts = sorted(lo for lo, _ in bus_spans(sqlite_notes(record)).values())
        print(f'one laptop (SQLite): the buses\' first cameras began over '
              f'{(starts[-1] - starts[0]) / 1000:.1f} s (each after its login)')
        counts = [s.accepted() for s in sites]
        wrong = [(s.name, c) for s, c in zip(sites, counts) if c != {i: 1 for i in ids}]
        print('one laptop: every camera took the image once' if not wrong else f'NOT ONCE: {wrong}')
        for s in sites:
            s.close()
        sites = []

        if a.skip_postgres:
            return 0
        try:
            server = pg.Server()
        except pg.Unavailable as e:
            print(f'PostgreSQL: skipped, {e}')
            return 0
        try:
            sites = fleet.start_sites(dvrd, camsim, folder + '/team', [cams] * a.sites)
            fleet.write_inventory(os.path.join(folder, 'team.toml'), sites, [ids] * a.sites)
            url = server.url()
            env = fleet.cli_env(folder, os.path.join(folder, 'unused.sqlite'))
            jobs = str(max(1, a.sites // a.runners))
            start = time.monotonic()
            logs = [open(os.path.join(folder, f'runner-{i}.log'), 'w+') for i in range(a.runners)]
            procs = [subprocess.Popen([cli, '--jobs', jobs, 'campaign', '--record', url, 'start',
                                       'team', '--inventory', 'team.toml', IMAGE], cwd=folder,
                                      env=env, stdout=logs[0], stderr=subprocess.STDOUT)]
            time.sleep(0.5)
            procs += [subprocess.Popen([cli, '--jobs', jobs, 'campaign', '--record', url,
                                        'resume', 'team'], cwd=folder, env=env,
                                       stdout=logs[i], stderr=subprocess.STDOUT)
                      for i in range(1, a.runners)]
            for p in procs:
                p.wait()
            outs = []
            for log in logs:
                log.seek(0)
                outs.append(log.read())
                log.close()
            wall = time.monotonic() - start
            if any(p.returncode != 0 for p in procs):
                print('runners ended with', [p.returncode for p in procs])
                for o in outs:
                    print('\n'.join(line for line in o.splitlines()
                                    if line.startswith('kestrune-cli:'))[-3000:])
            notes = [json.loads(line) for line in server.psql(
                'SELECT note FROM campaign_cameras', 'kestrune').splitlines() if line.strip()]
            report_spans(f'{a.runners} runners (PostgreSQL)', wall, notes)
            print(f'{a.runners} runners (PostgreSQL): {a.sites} sites in {wall:.1f} s, one site '
                  f'alone {alone:.1f} s: ratio {wall / alone:.3f}')
            by_bus = {}
            for n in notes:
                by_bus.setdefault(n['bus'], set()).add(n['by'])
            shared = {b: r for b, r in by_bus.items() if len(r) != 1}
            runners_used = len({r for rs in by_bus.values() for r in rs})
            counts = [s.accepted() for s in sites]
            wrong = [(s.name, c) for s, c in zip(sites, counts) if c != {i: 1 for i in ids}]
            print(f'{a.runners} runners: {runners_used} runners did buses; buses done by more '
                  f'than one runner: {len(shared)}; cameras that took the image other than once: '
                  f'{len(wrong)}')
            busy = [len([b for b, r in by_bus.items() if h in r])
                    for h in {r for rs in by_bus.values() for r in rs}]
            print(f'{a.runners} runners: buses per runner {sorted(busy)}')
        finally:
            server.close()
        return 0
    finally:
        for s in sites:
            s.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
