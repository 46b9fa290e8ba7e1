#!/usr/bin/env python3
"""The web console in a real headless Chromium against kestrune-dvrd and strict simulated cameras
(daemon_backend.py): log in, scan, read a version, upgrade from an image and its SHA256SUMS to
the end, a damaged image refused, markup from a camera and a file name shown as text, a
throttled login, coming back to a running upgrade, a port's upgrade cut short by the daemon's
stop and shown after its restart (then run again to its end), and axe-core on every view.

    console_test.py --dvrd PATH --camsim PATH --axe axe.min.js [--screenshots DOCS_DIR]

--screenshots writes a phone-sized and a desktop picture of the console into DOCS_DIR.
"""
import argparse
import hashlib
import os
import re
import shutil
import ssl
import sys
import tempfile
import unittest

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from daemon_backend import MARKUP_CAMERA, PASSWORD, USER, WAIT_S, Daemon, read_version_frames

ARGS = None


def start_backend(**keys):
    return Daemon(ARGS.dvrd, ARGS.camsim, **keys)


def chromium(width, height):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which('chromium') or '/usr/bin/chromium'
    profile = tempfile.mkdtemp(prefix='kes-chromium-')
    for flag in ('--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update', '--disable-sync',
                 '--disable-dev-shm-usage', f'--user-data-dir={profile}', f'--window-size={width},{height}'):
        options.add_argument(flag)
    # The daemon's certificate is self-signed: the technician compares its fingerprint.
    options.accept_insecure_certs = True
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    from selenium.webdriver.chrome.service import Service
    service = Service(executable_path=shutil.which('chromedriver') or '/usr/bin/chromedriver')
    driver = webdriver.Chrome(options=options, service=service)
    driver.profile_dir = profile
    return driver


class ConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Camera 3 reports model variant 4 (VD-AF-30Hz): the service panel starts on it.
        cls.backend = start_backend(cameras=['id=1,type=B', 'id=3,type=M,model=4'])
        with open(ARGS.axe, encoding='utf-8') as f:
            cls.axe = f.read()
        cls.files = tempfile.mkdtemp(prefix='kes-web-files-')

    @classmethod
    def tearDownClass(cls):
        cls.backend.close()
        shutil.rmtree(cls.files, ignore_errors=True)

    def setUp(self):
        # Browser errors a test causes on purpose (a daemon it stops).
        self.expected_errors = []
        self.driver = chromium(1280, 900)
        self.wait = WebDriverWait(self.driver, WAIT_S)

    def tearDown(self):
        problems = [e['message'] for e in self.driver.get_log('browser') if e['level'] == 'SEVERE'
                    and 'status of 401' not in e['message']
                    and 'status of 429' not in e['message']
                    and not any(x in e['message'] for x in self.expected_errors)]
        self.driver.quit()
        shutil.rmtree(self.driver.profile_dir, ignore_errors=True)
        self.assertEqual(problems, [], 'errors in the browser console')

    # ---- helpers

    def el(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def visible(self, element_id):
        return self.wait.until(EC.visibility_of_element_located((By.ID, element_id)))

    def text_is(self, element_id, text):
        self.wait.until(lambda d: d.find_element(By.ID, element_id).text == text,
                        f'#{element_id} never read "{text}"')

    def text_has(self, element_id, part):
        self.wait.until(lambda d: part in d.find_element(By.ID, element_id).text,
                        f'#{element_id} never held "{part}"')
        return self.el(element_id).text

    def login(self, user=USER, password=PASSWORD, backend=None):
        self.driver.get((backend or self.backend).url)
        self.visible('login-view')
        self.el('login-user').clear()
        self.el('login-user').send_keys(user)
        self.el('login-password').send_keys(password)
        self.el('login-button').click()

    def check_axe(self, view):
        self.driver.execute_script(self.axe)
        result = self.driver.execute_async_script(
            'const done = arguments[0];'
            'axe.run(document, {resultTypes: ["violations"]}).then(r => done(r.violations.map('
            'v => v.id + ": " + v.nodes.map(n => n.target.join(" ")).join(", "))));')
        self.assertEqual(result, [], f'axe-core on the {view} view')

    def scan_port2(self):
        self.visible('ports-view')
        self.el('scan-last-2').clear()
        self.el('scan-last-2').send_keys('4')
        self.driver.find_element(By.CSS_SELECTOR, '#port-list form:has(#scan-first-2) button').click()
        self.wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, 'button[aria-label="Open camera 1 on COM2"]'))
        # The focus stayed on the scan button through the scan, not on the page's body.
        self.assertEqual(self.driver.execute_script('return document.activeElement.textContent'), 'Scan')

    def open_camera1(self):
        self.driver.find_element(By.CSS_SELECTOR, 'button[aria-label="Open camera 1 on COM2"]').click()
        self.visible('camera-view')

    def image(self, name, size, sums_for=None):
        data = bytes((i * 7 + 3) % 256 for i in range(size))
        path = os.path.join(self.files, name)
        with open(path, 'wb') as f:
            f.write(data)
        sums = os.path.join(self.files, 'SHA256SUMS')
        digest = hashlib.sha256(sums_for if sums_for is not None else data).hexdigest()
        with open(sums, 'w') as f:
            f.write(f'{digest}  {name}\n')
        return path, sums, data

    def choose(self, image, sums):
        self.el('open-upgrade').click()
        self.visible('upgrade-view')
        self.el('image-file').send_keys(image)
        self.el('sums-file').send_keys(sums)

    def sent_since(self, mark):
        """What the daemon put on the bus since `mark` (a length of the bus tap's record)."""
        return self.backend.tap.sent()[mark:]

    def mark(self):
        return len(self.backend.tap.sent())

    # ---- tests

    def test_login_scan_version_and_upgrade_to_the_end(self):
        self.login()
        self.visible('ports-view')
        self.check_axe('ports')
        self.scan_port2()
        rows = self.driver.find_elements(By.CSS_SELECTOR, '#port-list tbody tr')
        self.assertEqual([r.find_elements(By.TAG_NAME, 'td')[0].text for r in rows], ['1', '3'])
        self.check_axe('ports with a scan')
        self.open_camera1()
        self.el('read-version').click()
        self.text_has('camera-message', 'Loader - v1.0.4B')
        self.assertIn('Version: Main - v1.2.3', self.el('camera-message').text)
        self.assertEqual(self.el('cam-type').text, 'R2460B')
        self.el('service').click()
        self.check_axe('camera')
        # Markup in the file's name: the daemon gives it back in the upgrade's state, and the
        # page shows it as text.
        name = 'R2460B__v1<i class=x>new.bin'
        path, sums, data = self.image(name, 5 * 1024 + 100)
        self.choose(path, sums)
        self.text_has('upgrade-check', f'SHA-256 verified: {name}')
        self.assertIn('Expected time: about 9 s', self.el('upgrade-check').text)
        self.check_axe('upgrade')
        self.el('upgrade-start').click()
        self.visible('progress-box')
        self.text_is('progress-status', 'Firmware upgrade is complete!')
        self.assertEqual(self.el('progress-text').text, 'Block 6 of 6')
        self.assertEqual(self.el('progress-file').text, f'Firmware image {name}')
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, '#upgrade-view i'), [])
        self.check_axe('upgrade at its end')
        self.assertEqual(self.backend.saved(1), data, 'the camera did not get the image byte for byte')
        # The result stands above the form that comes back, and has the focus.
        above = self.driver.execute_script(
            'return document.getElementById("progress-status").getBoundingClientRect().bottom <='
            ' document.getElementById("upgrade-form").getBoundingClientRect().top')
        self.assertTrue(above, 'the form came back above the result')
        self.assertEqual(self.driver.execute_script('return document.activeElement.id'), 'progress-status')
        # Opened again, the console shows how the port's last upgrade ended.
        self.driver.get(self.backend.url)
        self.visible('ports-view')
        text = self.text_has('port-list', 'Last upgrade: Camera 1')
        self.assertIn(f'{name}: done: Firmware upgrade is complete!', text)
        self.assertIn('admin)', text)

    def test_a_damaged_image_is_refused_before_anything_is_sent(self):
        path, sums, _ = self.image('R2460B__v1.bin', 3000, sums_for=b'the image as released')
        self.login()
        self.scan_port2()
        self.open_camera1()
        mark = self.mark()
        self.choose(path, sums)
        self.text_has('upgrade-check', 'does not match its SHA256SUMS')
        self.assertFalse(self.el('upgrade-start').is_enabled())
        sent = self.sent_since(mark)
        self.assertTrue(read_version_frames(sent), f'more than Read Version reached the bus: {sent.hex()}')

    def test_the_revision_follows_the_camera_and_a_refusal_names_the_rule(self):
        # Camera 1 runs v1.2.3: Rev1.0 is proposed, and a file for Rev2.0 is refused with the
        # rule of the name it broke.
        path, sums, _ = self.image('R2460B__v2.bin', 3000)
        self.login()
        self.scan_port2()
        self.open_camera1()
        self.choose(path, sums)
        self.assertTrue(self.driver.find_element(By.CSS_SELECTOR, 'input[name="rev"][value="0"]').is_selected())
        text = self.text_has('upgrade-check', 'Camera model is Rev 1.0.')
        self.assertIn('it takes a file with 1 as the 10th character of its name', text)
        self.assertFalse(self.el('upgrade-start').is_enabled())

    def test_the_service_panel_starts_on_the_camera_and_takes_the_daemons_ranges(self):
        self.login()
        self.scan_port2()
        self.driver.find_element(By.CSS_SELECTOR, 'button[aria-label="Open camera 3 on COM2"]').click()
        self.visible('camera-view')
        self.assertEqual(self.el('cam-model').text, 'VD-AF-30Hz')
        self.el('service').click()
        checked = self.driver.find_element(By.CSS_SELECTOR, 'input[name="variant"]:checked')
        self.assertEqual(checked.get_attribute('value'), '4')
        for field, top in (('hw-version', '100'), ('lens-version', '15'), ('etc-version', '15')):
            self.assertEqual(self.el(field).get_attribute('max'), top, field)

    def test_the_fingerprint_breaks_only_between_pairs(self):
        self.driver.get(self.backend.url)
        self.visible('login-view')
        # At each width of a narrow screen, each pair's two digits stand on one line.
        found = self.driver.execute_script('''
            const box = document.getElementById('fingerprint');
            const range = document.createRange();
            const top = (node, i) => { range.setStart(node, i); range.setEnd(node, i + 1);
                                       return range.getBoundingClientRect().top; };
            const split = []; let wrapped = 0;
            for (let width = 150; width <= 330; width += 9) {
              box.style.width = `${width}px`;
              const tops = new Set();
              const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
              for (let node = walker.nextNode(); node; node = walker.nextNode()) {
                for (let i = 0; i + 1 < node.length; i++) {
                  tops.add(top(node, i));
                  if (node.data[i] === ':' || node.data[i + 1] === ':') continue;
                  if (top(node, i) !== top(node, i + 1)) split.push(`${width}px: ${node.data.slice(i, i + 2)}`);
                }
              }
              if (tops.size > 1) wrapped++;
            }
            box.style.width = '';
            return {split, wrapped, hex: box.textContent};''')
        self.assertRegex(found['hex'], r'^([0-9A-F]{2}:){31}[0-9A-F]{2}$')
        self.assertGreater(found['wrapped'], 0, 'the fingerprint never wrapped')
        self.assertEqual(found['split'], [])

    def test_a_daemon_gone_during_an_upgrade_is_said(self):
        backend = start_backend()
        self.addCleanup(backend.close)
        self.expected_errors = ['ERR_CONNECTION_REFUSED', 'upgrade/events']
        path, sums, _ = self.image('R2460B__v1.bin', 40 * 1024)
        self.login(backend=backend)
        self.visible('ports-view')
        self.driver.find_element(By.CSS_SELECTOR, '#port-list form:has(#scan-first-2) button').click()
        self.wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, 'button[aria-label="Open camera 1 on COM2"]'))
        self.open_camera1()
        self.choose(path, sums)
        self.text_has('upgrade-check', 'SHA-256 verified')
        self.el('upgrade-start').click()
        self.text_has('progress-text', 'Block ')
        backend.dvrd.kill()
        backend.dvrd.wait(10)
        self.text_has('progress-status', 'The connection to the site box is lost')
        self.assertTrue(self.el('upgrade-back').is_displayed())

    def test_a_file_name_of_another_camera_type_is_refused(self):
        path, sums, _ = self.image('R2460AF_v2.bin', 3000)
        self.login()
        self.scan_port2()
        self.open_camera1()
        self.choose(path, sums)
        self.text_has('upgrade-check', 'Camera model is R2460B.')
        self.assertFalse(self.el('upgrade-start').is_enabled())

    def test_markup_from_a_file_name_is_shown_as_text(self):
        name = 'R2460B__v1<img src=x onerror=alert(1)>.bin'
        path, sums, _ = self.image(name, 100, sums_for=b'other')
        self.login()
        self.scan_port2()
        self.open_camera1()
        self.choose(path, sums)
        self.text_has('upgrade-check', name)
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, '#upgrade-check img'), [])

    def test_markup_from_a_camera_is_never_shown_as_markup(self):
        # The bus tap answers for a camera whose version text carries "<hr>": that is no version
        # text by its form, so no camera is listed, and nothing of it reaches the page as markup.
        self.login()
        self.visible('ports-view')
        for field, value in (('scan-first-2', MARKUP_CAMERA), ('scan-last-2', MARKUP_CAMERA)):
            self.el(field).clear()
            self.el(field).send_keys(str(value))
        self.driver.find_element(By.CSS_SELECTOR, '#port-list form:has(#scan-first-2) button').click()
        self.text_has('port-list', f'No camera answered on IDs {MARKUP_CAMERA} to {MARKUP_CAMERA}.')
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, 'main hr'), [])

    def test_a_throttled_login_shows_its_wait(self):
        # A server of its own: the throttle would hold back the other tests' logins. A minute's
        # wait after the failure, so the second try comes within it on any machine.
        backend = start_backend(login={'delay_ms': '60000', 'max_delay_ms': '60000'})
        self.addCleanup(backend.close)
        self.login(password='00000', backend=backend)
        self.text_has('login-message', 'Wrong user ID or password.')
        self.check_axe('login')
        # The fingerprint shown is the certificate's that the browser got.
        host, port = backend.url.split('//')[1].strip('/').split(':')
        der = ssl.PEM_cert_to_DER_cert(ssl.get_server_certificate((host, int(port))))
        self.assertEqual(self.el('fingerprint').text,
                         ':'.join(f'{b:02X}' for b in hashlib.sha256(der).digest()))
        self.el('login-password').send_keys(PASSWORD)
        self.el('login-button').click()
        text = self.text_has('login-message', 'Too many failed logins. Wait ')
        self.assertRegex(text, r'Wait (1 min 0 s|\d+ s) before you try again\.')

    def test_coming_back_shows_the_running_upgrade(self):
        path, sums, data = self.image('R2460AF_v1.bin', 40 * 1024)
        self.login()
        self.scan_port2()
        self.driver.find_element(By.CSS_SELECTOR, 'button[aria-label="Open camera 3 on COM2"]').click()
        self.choose(path, sums)
        self.text_has('upgrade-check', 'SHA-256 verified')
        self.el('upgrade-start').click()
        self.text_has('progress-text', 'Block ')
        # Leaving asks first. Headless Chromium shows no such question, so the test asks the
        # page as the browser does: a cancelable beforeunload that the page cancels.
        asks = self.driver.execute_script(
            'const e = new Event("beforeunload", {cancelable: true}); dispatchEvent(e); return e.defaultPrevented;')
        self.assertTrue(asks, 'leaving during an upgrade did not ask first')
        self.driver.get(self.backend.url)
        self.visible('progress-box')
        self.assertEqual(self.el('upgrade-camera').text, 'Camera 3 on COM2')
        self.text_has('progress-text', ' left')
        self.text_is('progress-status', 'Firmware upgrade is complete!')
        self.assertEqual(self.backend.saved(3), data, 'the camera did not get the image byte for byte')


    def test_after_a_restart_a_port_shows_its_upgrade_cut_short_and_then_ended(self):
        backend = start_backend()
        try:
            path, sums, _ = self.image('R2460AF_v1.bin', 12 * 1024)
            self.login(backend=backend)
            self.scan_port2()
            self.driver.find_element(By.CSS_SELECTOR, 'button[aria-label="Open camera 3 on COM2"]').click()
            self.choose(path, sums)
            self.text_has('upgrade-check', 'SHA-256 verified')
            self.el('upgrade-start').click()
            self.text_has('progress-text', 'Block ')
            backend.restart()
            self.login(backend=backend)
            self.visible('ports-view')
            last = self.wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '#port-list .last-upgrade'))
            self.assertRegex(last.text, r'Last upgrade: Camera 3, R2460AF_v1\.bin: cut short at block \d+ of 12')
            self.assertIn('run the upgrade again', last.text)
            self.check_axe('ports after a restart')

            # Run again: the camera takes the whole image, and the port shows both.
            self.scan_port2()
            self.driver.find_element(By.CSS_SELECTOR, 'button[aria-label="Open camera 3 on COM2"]').click()
            self.choose(path, sums)
            self.text_has('upgrade-check', 'SHA-256 verified')
            self.el('upgrade-start').click()
            self.text_is('progress-status', 'Firmware upgrade is complete!')
            self.driver.get(backend.url)
            last = self.wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '#port-list .last-upgrade'))
            self.assertIn('Camera 3, R2460AF_v1.bin: done: Firmware upgrade is complete!', last.text)
            self.driver.find_element(By.CSS_SELECTOR, '#port-list details.history summary').click()
            items = self.wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '#port-list details.history li'))
            self.assertEqual(len(items), 2)
            self.assertIn('cut short at block', items[1].text)
        finally:
            backend.close()


def screenshots(docs):
    """The phone-sized and desktop pictures for docs/web-console.md, during an upgrade."""
    for name, (w, h, mobile) in {'phone': (360, 800, True), 'desktop': (1100, 820, False)}.items():
        t = ConsoleTest('test_login_scan_version_and_upgrade_to_the_end')
        # A daemon of its own for each: the first picture's upgrade still runs on COM2.
        t.backend = start_backend()
        t.files = tempfile.mkdtemp(prefix='kes-web-files-')
        t.driver = chromium(w, h)
        t.wait = WebDriverWait(t.driver, WAIT_S)
        if mobile:
            t.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                                     {'width': w, 'height': h, 'deviceScaleFactor': 2, 'mobile': True})
        try:
            t.login()
            t.scan_port2()
            t.open_camera1()
            t.el('read-version').click()
            t.text_has('camera-message', 'Version')
            path, sums, _ = t.image('R2460B__v1.bin', 30 * 1024)
            t.choose(path, sums)
            t.text_has('upgrade-check', 'SHA-256 verified')
            t.el('upgrade-start').click()
            t.wait.until(lambda d: re.search(r'Block ([89]|\d\d) of', d.find_element(By.ID, 'progress-text').text))
            t.driver.save_screenshot(os.path.join(docs, f'web-console-{name}.png'))
        finally:
            t.driver.quit()
            shutil.rmtree(t.driver.profile_dir, ignore_errors=True)
            t.backend.close()
            shutil.rmtree(t.files, ignore_errors=True)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument('--dvrd', required=True)
    ap.add_argument('--camsim', required=True)
    ap.add_argument('--axe', required=True)
    ap.add_argument('--screenshots', metavar='DOCS_DIR')
    ARGS, rest = ap.parse_known_args()
    if ARGS.screenshots:
        screenshots(ARGS.screenshots)
        return 0
    return 0 if unittest.main(argv=[sys.argv[0]] + rest, exit=False).result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
