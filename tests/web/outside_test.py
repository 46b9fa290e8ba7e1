#!/usr/bin/env python3
"""The web console from outside, as curl (or anyone on the site's network) would reach it, over
the daemon's real TLS: requests without a session, with a forged CSRF token or a foreign Origin,
bodies too large or too slow, paths outside the pages, and markup from a camera or a file name
coming back only as JSON text.

    outside_test.py --dvrd PATH --camsim PATH
"""
import argparse
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
from urllib.parse import quote

from daemon_backend import MARKUP_CAMERA, WAIT_S, Client, Daemon, insecure_context, read_version_frames

ARGS = None
CURL = shutil.which('curl') or '/usr/bin/curl'
FOREIGN = 'https://evil.example'


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)


class OutsideTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A short body limit so the slow body is cut within the test's patience.
        cls.daemon = Daemon(ARGS.dvrd, ARGS.camsim, web={'body_timeout_ms': '3000'})
        cls.session = Client(cls.daemon).login()
        cls.files = tempfile.mkdtemp(prefix='kes-web-outside-')

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        shutil.rmtree(cls.files, ignore_errors=True)
        # Run by the sanitizer suite too: what the instrumented daemon found fails the suite.
        reports = cls.daemon.sanitizer_reports()
        if reports:
            raise AssertionError('the daemon\'s sanitizers reported:\n' + '\n'.join(reports))

    def curl(self, method, path, *, session=False, csrf=None, origin=None, body=None, body_file=None,
             content_type='application/json', extra=()):
        """One request through curl; returns its status, headers (lower-case names) and body."""
        head = os.path.join(self.files, 'head')
        out = os.path.join(self.files, 'body')
        args = [CURL, '-sk', '--path-as-is', '--max-time', str(WAIT_S), '-X', method,
                '-D', head, '-o', out, '-w', '%{http_code}']
        if session:
            args += ['-H', f'Cookie: {self.session.cookie}']
            args += ['-H', f'X-CSRF-Token: {csrf if csrf is not None else self.session.csrf}']
        if origin is not None:
            args += ['-H', f'Origin: {origin}']
        if body is not None:
            args += ['-H', f'Content-Type: {content_type}', '--data-binary', body]
        if body_file is not None:
            args += ['-H', f'Content-Type: {content_type}', '--data-binary', '@' + body_file]
        args += list(extra) + [self.daemon.url.rstrip('/') + path]
        run = subprocess.run(args, capture_output=True, text=True)
        headers = {}
        with open(head, encoding='latin-1') as f:
            for line in f:
                if ':' in line:
                    name, value = line.split(':', 1)
                    headers[name.strip().lower()] = value.strip()
        with open(out, 'rb') as f:
            data = f.read()
        return Answer(int(run.stdout or 0), headers, data)

    def sent_since(self, mark):
        """What the daemon put on the bus since `mark` (a length of the tap's record)."""
        return self.daemon.tap.sent()[mark:]

    # ---- tests

    def test_without_a_session_nothing_is_served_but_the_pages_and_the_login(self):
        for method, path in (('GET', '/api/ports'), ('GET', '/api/session'),
                             ('POST', '/api/ports/2/cameras/1/version'), ('POST', '/api/logout')):
            with self.subTest(path=path):
                a = self.curl(method, path, origin=self.daemon.origin, body='{}' if method == 'POST' else None)
                self.assertEqual(a.status, 401, a.body)
                self.assertEqual(a.json()['error'], 'Not logged in, or the session has ended: log in again.')
        # A cookie of the right form that the daemon never gave.
        a = self.curl('GET', '/api/ports', extra=['-H', 'Cookie: kes_session=' + 'A' * 22])
        self.assertEqual(a.status, 401)
        index = self.curl('GET', '/')
        self.assertEqual(index.status, 200)
        self.assertIn(b'<html', index.body)
        self.assertEqual(index.headers['content-security-policy'],
                         "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'")
        self.assertEqual(index.headers['x-content-type-options'], 'nosniff')

    def test_a_change_needs_the_sessions_token_and_the_consoles_own_origin(self):
        cases = [('forged token', 'forged-' + 'x' * 20, self.daemon.origin),
                 ('no token', '', self.daemon.origin),
                 ('cross-site origin', None, FOREIGN),
                 ('another port of this host', None, 'https://127.0.0.1:1'),
                 ('plain http origin', None, 'http://' + self.daemon.host),
                 ('no origin', None, None)]
        for name, csrf, origin in cases:
            with self.subTest(name):
                mark = len(self.daemon.tap.sent())
                a = self.curl('POST', '/api/ports/2/cameras/1/version', session=True, csrf=csrf,
                              origin=origin, body='{}')
                self.assertEqual(a.status, 403, a.body)
                self.assertEqual(self.sent_since(mark), b'', 'a refused request reached the bus')
        # A login, too, is taken only from the console's own origin.
        a = self.curl('POST', '/api/login/start', origin=FOREIGN, body='{"message": "n,,n=admin,r=abc"}')
        self.assertEqual(a.status, 403)
        # And with both, the same request goes through: the refusals above were for their reason.
        a = self.curl('POST', '/api/ports/2/cameras/1/version', session=True, origin=self.daemon.origin, body='{}')
        self.assertEqual(a.status, 200, a.body)

    def test_an_oversized_body_is_refused(self):
        big = os.path.join(self.files, 'big.json')
        with open(big, 'w') as f:
            f.write('{"message": "' + 'a' * (64 * 1024) + '"}')
        a = self.curl('POST', '/api/login/start', origin=self.daemon.origin, body_file=big)
        self.assertEqual(a.status, 413)
        a = self.curl('POST', '/api/ports/2/cameras/1/version', session=True, origin=self.daemon.origin,
                      body_file=big)
        self.assertEqual(a.status, 413)
        # An image announced beyond the largest the download can carry is refused by its length,
        # before a byte of it is read.
        status = self.raw_head('POST', '/api/ports/2/cameras/1/upgrade?name=R2460B__v2.bin&model=rev1&loader=0',
                               {'Content-Type': 'application/octet-stream', 'Content-Length': str(1 << 24)})
        self.assertEqual(status, 413)

    def test_an_oversized_head_is_refused(self):
        a = self.curl('GET', '/', extra=['-H', 'X-Padding: ' + 'a' * (9 * 1024)])
        self.assertEqual(a.status, 431)

    def test_a_slow_body_is_cut_without_an_answer(self):
        conn = self.tls()
        head = (f'POST /api/login/start HTTP/1.1\r\nHost: {self.daemon.host}\r\nOrigin: {self.daemon.origin}\r\n'
                'Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{"message": ')
        conn.sendall(head.encode())
        # The rest never comes: the daemon closes the connection once its body time is up.
        conn.settimeout(WAIT_S)
        started = time.monotonic()
        got = b''
        try:
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                got += chunk
        except (ConnectionResetError, ssl.SSLError):
            pass
        self.assertEqual(got, b'', 'the daemon answered a body that never came')
        self.assertLess(time.monotonic() - started, WAIT_S, 'the connection was never closed')
        conn.close()

    def test_no_path_leads_outside_the_pages(self):
        for path in ('/../../../../etc/passwd', '/%2e%2e/%2e%2e/%2e%2e/etc/passwd', '/js/..%2f..%2f..%2fetc%2fpasswd',
                     '/js/%2e%2e/%2e%2e/dvrd.toml', '/..%5c..%5cetc%5cpasswd', '/dvrd.toml', '/dvrd-key.pem',
                     '//etc/passwd', '/js/../../CMakeLists.txt', '/index.html%00.js'):
            with self.subTest(path=path):
                a = self.curl('GET', path)
                self.assertIn(a.status, (400, 404), a.body[:200])
                self.assertNotIn(b'root:', a.body)
                self.assertNotIn(b'PRIVATE KEY', a.body)
                self.assertNotIn(b'[users]', a.body)
        # A path inside the pages that dots its way back to one of them is not one of them either.
        self.assertEqual(self.curl('GET', '/js/../index.html').status, 404)
        self.assertEqual(self.curl('GET', '/js/main.js').status, 200)

    def test_markup_from_a_camera_comes_back_as_json_text(self):
        # Markup is no version text: the refusal names what was heard, as JSON text.
        a = self.curl('POST', f'/api/ports/2/cameras/{MARKUP_CAMERA}/version', session=True,
                      origin=self.daemon.origin, body='{}')
        self.assertEqual(a.status, 503, a.body)
        self.assertTrue(a.headers['content-type'].startswith('application/json'))
        self.assertNotIn(b'<', a.body)
        self.assertIn('1.2.3<hr>4B', a.json()['error'])

    def test_markup_in_a_file_name_comes_back_as_json_text(self):
        name = 'R2460B__v2<img src=x onerror=alert(1)>.bin'
        image = os.path.join(self.files, 'image.bin')
        with open(image, 'wb') as f:
            f.write(b'\x01' * 2000)
        mark = len(self.daemon.tap.sent())
        a = self.curl('POST', f'/api/ports/2/cameras/1/upgrade?name={quote(name)}&model=rev2&loader=0&sha256={"0" * 64}',
                      session=True, origin=self.daemon.origin, body_file=image, content_type='application/octet-stream')
        self.assertEqual(a.status, 422, a.body)
        self.assertNotIn(b'<', a.body)
        self.assertIn(name, a.json()['error'])
        # The damaged image (its digest is not the one named) never left the daemon.
        sent = self.sent_since(mark)
        self.assertTrue(read_version_frames(sent), sent.hex())

    # ---- helpers

    def tls(self):
        raw = socket.create_connection(('127.0.0.1', self.daemon.web_port), WAIT_S)
        return insecure_context().wrap_socket(raw, server_hostname='127.0.0.1')

    def raw_head(self, method, path, headers):
        """Sends a request's head only and returns the status the daemon answers with."""
        conn = self.tls()
        lines = [f'{method} {path} HTTP/1.1', f'Host: {self.daemon.host}', f'Origin: {self.daemon.origin}',
                 f'Cookie: {self.session.cookie}', f'X-CSRF-Token: {self.session.csrf}']
        lines += [f'{k}: {v}' for k, v in headers.items()]
        conn.sendall(('\r\n'.join(lines) + '\r\n\r\n').encode())
        conn.settimeout(WAIT_S)
        reply = b''
        while b'\r\n' not in reply:
            chunk = conn.recv(4096)
            if not chunk:
                break
            reply += chunk
        conn.close()
        return int(reply.split(b' ', 2)[1]) if reply.startswith(b'HTTP/1.1 ') else 0


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument('--dvrd', required=True)
    ap.add_argument('--camsim', required=True)
    ARGS, rest = ap.parse_known_args()
    return 0 if unittest.main(argv=[sys.argv[0]] + rest, exit=False).result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
