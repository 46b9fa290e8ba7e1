"""kestrune-cli campaigns as a user runs them, against kestrune-dvrd sites with strict simulated
cameras: the canary that stops everything, Ctrl-C and kill -9 with resumes that redo no camera,
the report in headless Chromium with nothing from elsewhere, and four runners sharing a
PostgreSQL record, one killed mid-campaign."""
import argparse
import os
import re
import shutil
import signal
import sys
import tempfile
import unittest

import fleet
import pg

ARGS = None
# Two blocks: each camera's upgrade takes a few seconds.
BLOCKS = 2
IMAGE = 'R2460B_V02.bin'


def cameras(ids, extra=''):
    return [f'id={i},type=B,form=A,next=1.3.0{extra}' for i in ids]


class Fixture(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix='kes-campaign-')
        self.sites = []
        self.runners = []
        fleet.write_image(os.path.join(self.folder, IMAGE), BLOCKS)

    def tearDown(self):
        for r in self.runners:
            if r.proc.poll() is None:
                r.kill()
        for s in self.sites:
            s.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def sites_with(self, per_site, ids=None):
        self.sites = fleet.start_sites(ARGS.dvrd, ARGS.camsim, self.folder, per_site)
        fleet.write_inventory(os.path.join(self.folder, 'sites.toml'), self.sites, ids)

    def cli(self, args, env=None):
        return fleet.run_cli(ARGS.cli, args, self.folder, env)

    def start(self, args, env=None):
        r = fleet.Running(ARGS.cli, args, self.folder, env)
        self.runners.append(r)
        return r

    def status(self, name, extra=()):
        rc, out, err = self.cli(['campaign', *extra, 'status', name])
        self.assertEqual(rc, 0, err)
        return out

    def accepted(self):
        return {s.name: s.accepted() for s in self.sites}


class CanaryTest(Fixture):
    def test_a_canary_that_refuses_the_image_stops_before_any_other_camera(self):
        # The first camera of the plan takes no image this long: it refuses the header.
        self.sites_with([cameras([1], ',maxlen=100') + cameras([2]), cameras([1, 2])],
                        ids=[[1, 2], [1, 2]])
        rc, out, err = self.cli(['campaign', 'start', 'c', '--inventory', 'sites.toml', IMAGE,
                                 '--canary', '1'])
        self.assertNotEqual(rc, 0, out + err)
        self.assertIn('canary camera 1 at site-1 failed', err)
        status = self.status('c')
        self.assertRegex(status, r'campaign c: stopped \(canary camera 1 at site-1 failed')
        self.assertRegex(status, r'waiting 3, cut short 0, failed 1')
        # Nothing but Read Version went to the other cameras: no image began on either bus.
        self.assertFalse(self.sites[1].sent_anything())
        self.assertEqual(self.sites[0].accepted(), {})


class ResumeTest(Fixture):
    def test_ctrl_c_and_kill_9_resume_without_redoing_a_camera_and_the_report_opens(self):
        self.sites_with([cameras([1, 2, 3]), cameras([4])], ids=[[1, 2, 3], [4]])
        first = self.start(['campaign', 'start', 'c', '--inventory', 'sites.toml', IMAGE,
                            '--jobs', '2', '--lease', '4'])
        # Ctrl-C while camera 2 is under way (the first Ctrl-C only warns during an upgrade).
        self.assertTrue(first.wait_for(r'\[site-1\] camera 2: \d+ bytes in'), first.text())
        first.signal(signal.SIGINT)
        self.assertTrue(first.wait_for('Press Ctrl-C again'), first.text())
        first.signal(signal.SIGINT)
        self.assertEqual(first.wait(120), 130, first.text())
        self.assertIn('kestrune-cli campaign resume c', first.text())
        status = self.status('c')
        self.assertRegex(status, r'cut short 1', status)

        # Resumed: the camera cut short goes first; killed while camera 3 is under way.
        second = self.start(['campaign', 'resume', 'c', '--lease', '4'])
        self.assertTrue(second.wait_for(r'\[site-1\] camera 3: \d+ bytes in'), second.text())
        order = re.findall(r'\[site-1\] camera (\d): \d+ bytes in', second.text())
        self.assertEqual(order[0], '2', second.text())
        second.kill()

        third = self.start(['campaign', 'resume', 'c', '--lease', '4'])
        self.assertEqual(third.wait(300), 0, third.text())
        self.assertIn('finished', third.text())
        # Camera 1 (done before Ctrl-C) and camera 2 (done before the kill) were confirmed by
        # their version and skipped; every camera took its image once.
        self.assertEqual(self.accepted(), {'site-1': {1: 1, 2: 1, 3: 1}, 'site-2': {4: 1}})
        self.assertRegex(self.status('c'), r'cameras: 4, done 4,')

        report = os.path.join(self.folder, 'report.html')
        rc, out, err = self.cli(['campaign', 'report', 'c', '--html', report])
        self.assertEqual(rc, 0, err)
        check_report_in_chromium(self, report)


def check_report_in_chromium(test, report):
    with open(report, encoding='utf-8') as f:
        html = f.read()
    test.assertNotIn('<script', html.lower())
    test.assertIsNone(re.search(r'(src|href)\s*=', html, re.I), 'the report refers elsewhere')
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which('chromium') or '/usr/bin/chromium'
    profile = tempfile.mkdtemp(prefix='kes-chromium-')
    # Offline: every host name fails to resolve and no proxy is there.
    for flag in ('--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update',
                 '--disable-sync', '--disable-dev-shm-usage', f'--user-data-dir={profile}',
                 '--host-resolver-rules=MAP * ~NOTFOUND', '--proxy-server=127.0.0.1:9',
                 '--window-size=1000,900'):
        options.add_argument(flag)
    service = Service(executable_path=shutil.which('chromedriver') or '/usr/bin/chromedriver')
    driver = webdriver.Chrome(options=options, service=service)
    try:
        driver.get('file://' + report)
        test.assertEqual(driver.title, 'Campaign c')
        rows = driver.find_elements(By.CSS_SELECTOR, 'tbody tr')
        test.assertEqual(len(rows), 4)
        cells = rows[0].find_elements(By.TAG_NAME, 'td')
        test.assertEqual([c.text for c in cells[:2]], ['1', 'B'])
        test.assertIn('1.2.3', cells[2].text)
        test.assertIn('1.3.0', cells[3].text)
        test.assertEqual(cells[4].text, 'done')
        # The chart is drawn: a bar before (1.2.3) and a bar after (1.3.0), both with width.
        bars = driver.execute_script(
            "return Array.from(document.querySelectorAll('#chart rect.before, #chart rect.after'))"
            ".map(r => [r.getAttribute('class'), r.getBBox().width])")
        drawn = [(cls, w) for cls, w in bars if w > 0]
        test.assertIn('before', [c for c, _ in drawn])
        test.assertIn('after', [c for c, _ in drawn])
        labels = driver.execute_script(
            "return Array.from(document.querySelectorAll('#chart text')).map(t => t.textContent)")
        test.assertIn('1.2.3', labels)
        test.assertIn('1.3.0', labels)
        # Nothing was fetched: no resource but the page itself.
        test.assertEqual(driver.execute_script(
            "return performance.getEntriesByType('resource').length"), 0)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


class TeamTest(Fixture):
    def test_four_runners_share_a_postgresql_record_and_a_killed_ones_bus_goes_on(self):
        try:
            server = pg.Server()
        except pg.Unavailable as e:
            self.skipTest(str(e))
        self.addCleanup(server.close)
        record = ['--record', server.url()]
        lease = '4'
        self.sites_with([cameras([1, 2]) for _ in range(6)], ids=[[1, 2]] * 6)
        runners = [self.start(['campaign', *record, 'start', 'team', '--inventory', 'sites.toml',
                               IMAGE, '--jobs', '1', '--lease', lease])]
        self.assertTrue(runners[0].wait_for('the plan holds 12 cameras'), runners[0].text())
        for _ in range(3):
            runners.append(self.start(['campaign', *record, 'resume', 'team', '--jobs', '1',
                                       '--lease', lease]))
        # A runner other than the planner, killed during a download.
        victim = runners[1]
        self.assertTrue(victim.wait_for(r'\[(site-\d)\] camera 1: \d+ bytes in'), victim.text())
        bus = re.search(r'\[(site-\d)\] camera 1: \d+ bytes in', victim.text()).group(1)
        victim.kill()
        # Its lease outlives it: the bus stays its own until the lease runs out.
        self.assertRegex(self.status('team', record), rf'bus {bus}: held by ')
        for r in runners[:1] + runners[2:]:
            self.assertEqual(r.wait(600), 0, r.text())
        # Another runner took the bus once its lease had run out, and finished it.
        takers = [r for r in runners[:1] + runners[2:]
                  if re.search(rf'\[{bus}\] camera \d: \d+ bytes in', r.text())]
        self.assertTrue(takers, f'nobody took {bus} after its runner was killed')
        # Every camera took the image once: none twice, none left out.
        self.assertEqual(self.accepted(), {s.name: {1: 1, 2: 1} for s in self.sites})
        status = self.status('team', record)
        self.assertRegex(status, r'campaign team: finished')
        self.assertRegex(status, r'cameras: 12, done 12,')
        # The bus key was held by one runner at a time: the record has no lease left over.
        self.assertEqual(server.psql('SELECT count(*) FROM bus_leases', 'kestrune').strip(), '0')


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument('--cli', required=True)
    ap.add_argument('--dvrd', required=True)
    ap.add_argument('--camsim', required=True)
    ARGS, rest = ap.parse_known_args()
    return 0 if unittest.main(argv=[sys.argv[0]] + rest, exit=False).result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
