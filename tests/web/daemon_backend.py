"""kestrune-dvrd with its web console on loopback, for the browser tests, the tests from outside
and the benchmarks.

Port 2 (COM2) leads to strict simulated cameras: kestrune-camsim on a pseudo-terminal, which
saves and reports every image it accepted. Between the daemon and the simulator sits a bus tap,
a second pseudo-terminal that records every byte the daemon puts on the bus (so a test can say
what reached the cameras) and answers Read Version for one hostile camera whose version text
carries markup, which the simulator, as strict as a real camera's firmware, never sends.
"""
import base64
import hashlib
import hmac
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from bus_tap import MARKUP_CAMERA, frame  # noqa: F401  (MARKUP_CAMERA for the tests)

HERE = os.path.dirname(os.path.abspath(__file__))
# Generous: the suites run on a busy two-core machine.
WAIT_S = 60
USER, PASSWORD = 'admin', '12345'


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def scram_verifier(password, iterations=4096):
    """The stored form the daemon keeps: SCRAM-SHA-256$<i>:<salt>$<StoredKey>:<ServerKey>.
    4096 iterations, the least the daemon takes: the tests log in often."""
    salt = os.urandom(16)
    salted = hashlib.pbkdf2_hmac('sha256', password.encode(), salt, iterations)
    client_key = hmac.new(salted, b'Client Key', 'sha256').digest()
    server_key = hmac.new(salted, b'Server Key', 'sha256').digest()
    b64 = lambda b: base64.b64encode(b).decode()  # noqa: E731
    return f'SCRAM-SHA-256${iterations}:{b64(salt)}${b64(hashlib.sha256(client_key).digest())}:{b64(server_key)}'


def ahead_of_the_load():
    """For the simulator and the bus tap: a strict camera judges the pauses between blocks by
    when the bytes reach it, so both run ahead of the browser and the builds beside them where
    the machine lets the test raise them (root or CAP_SYS_NICE); elsewhere they run as they are."""
    try:
        os.nice(-10)
    except OSError:
        pass


def read_version_frames(data):
    """True when `data` is nothing but Read Version frames (FF id 90 20 00 00 sum)."""
    if len(data) % 7:
        return False
    return all(data[i:i + 7] == frame(data[i + 1], 0x90, 0x20) for i in range(0, len(data), 7))


class BusTap:
    """bus_tap.py between the daemon and the simulator; `sent()` is what the daemon sent."""

    def __init__(self, simulator_path, folder):
        self.record = os.path.join(folder, 'bus.bin')
        open(self.record, 'wb').close()
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, 'bus_tap.py'), simulator_path, self.record],
                                     stdout=subprocess.PIPE, text=True, preexec_fn=ahead_of_the_load)
        words = self.proc.stdout.readline().split()
        if len(words) != 2 or words[0] != 'pty':
            raise RuntimeError('the bus tap did not open a pseudo-terminal')
        self.path = words[1]

    def sent(self):
        with open(self.record, 'rb') as f:
            return f.read()

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class Daemon:
    """kestrune-dvrd with [web] on. `web` adds keys to the [web] table; `simulated` adds ports
    of simulated cameras inside the daemon ({number: [camera descriptions]})."""

    def __init__(self, dvrd, camsim, web=None, login=None, simulated=None, cameras=None):
        self.dir = tempfile.mkdtemp(prefix='kes-web-dvrd-')
        self.images = []
        self.camsim = subprocess.Popen(
            [camsim, '--pty', '--strict', '--save-dir', self.dir] +
            [a for c in (cameras or ['id=1,type=B', 'id=3,type=M']) for a in ('--camera', c)],
            stdout=subprocess.PIPE, text=True, preexec_fn=ahead_of_the_load)
        words = self.camsim.stdout.readline().split()
        if len(words) != 2 or words[0] != 'pty':
            raise RuntimeError('kestrune-camsim did not open a pseudo-terminal')
        threading.Thread(target=self._read_camsim, daemon=True).start()
        self.tap = BusTap(words[1], self.dir)
        self.web_port = free_port()
        web_keys = {'enabled': 'true', 'address': '"127.0.0.1"', 'port': str(self.web_port)}
        web_keys.update(web or {})
        login_keys = {'delay_ms': '20000'}
        login_keys.update(login or {})
        text = '[listen]\naddress = "127.0.0.1"\nport = 0\n\n'
        text += '[login]\n' + ''.join(f'{k} = {v}\n' for k, v in login_keys.items())
        text += '\n[web]\n' + ''.join(f'{k} = {v}\n' for k, v in web_keys.items())
        text += f'\n[users]\n{USER} = "{scram_verifier(PASSWORD)}"\n'
        text += f'\n[[port]]\nnumber = 2\ndevice = "{self.tap.path}"\n'
        for number, descriptions in (simulated or {}).items():
            text += f'\n[[port]]\nnumber = {number}\ncameras = {json.dumps(descriptions)}\n'
        self.config = os.path.join(self.dir, 'dvrd.toml')
        with open(self.config, 'w') as f:
            f.write(text)
        os.chmod(self.config, 0o600)
        self.log_path = os.path.join(self.dir, 'dvrd.log')
        self.log_file = open(self.log_path, 'w')
        self.dvrd_path = dvrd
        self.host = f'127.0.0.1:{self.web_port}'
        self.url = f'https://{self.host}/'
        self.origin = f'https://{self.host}'
        self._run_dvrd()

    def _run_dvrd(self):
        self.dvrd = subprocess.Popen([self.dvrd_path, 'run', '--config', self.config],
                                     stdout=self.log_file, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + WAIT_S
        while True:
            try:
                socket.create_connection(('127.0.0.1', self.web_port), 1).close()
                break
            except OSError:
                if self.dvrd.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError('kestrune-dvrd did not serve its web console:\n' + self.log())
                time.sleep(0.1)

    def restart(self):
        """Stops the daemon (SIGTERM, as systemd does) and starts it again on the same
        configuration, key and record."""
        self.dvrd.terminate()
        self.dvrd.wait(WAIT_S)
        self._run_dvrd()

    def _read_camsim(self):
        for line in self.camsim.stdout:
            words = line.split()
            if words and words[0] == 'image':
                self.images.append(dict(w.split('=', 1) for w in words[1:] if '=' in w))

    def log(self):
        with open(self.log_path, encoding='utf-8', errors='replace') as f:
            return f.read()

    def saved(self, camera):
        """The bytes of the last image `camera` accepted, as the simulator saved them (waits for
        the simulator's report, which may come just after the daemon heard the camera's ack)."""
        deadline = time.monotonic() + WAIT_S
        while True:
            for image in reversed(list(self.images)):
                if image.get('camera') == str(camera) and image.get('accepted') == 'yes':
                    with open(image['file'], 'rb') as f:
                        return f.read()
            if time.monotonic() > deadline:
                return None
            time.sleep(0.05)

    def close(self):
        self.dvrd.terminate()
        self.dvrd.wait(10)
        self.tap.close()
        self.camsim.terminate()
        self.camsim.wait(10)
        self.camsim.stdout.close()
        self.log_file.close()
        self.final_log = self.log()
        shutil.rmtree(self.dir, ignore_errors=True)

    def sanitizer_reports(self):
        """What a sanitizer build of the daemon reported, to its end (after close())."""
        return [line for line in self.final_log.splitlines()
                if 'Sanitizer' in line or 'runtime error:' in line]


def insecure_context():
    # The daemon's certificate is self-signed; the tests pin nothing but talk to loopback.
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Client:
    """A browser-like HTTP client of the console: its cookie, its CSRF token, its Origin."""

    def __init__(self, daemon, source=None):
        self.daemon = daemon
        self.source = source  # a loopback address of its own (127.0.0.N): a browser of its own
        self.cookie = None
        self.csrf = None

    def connect(self, timeout=WAIT_S):
        return http.client.HTTPSConnection('127.0.0.1', self.daemon.web_port, timeout=timeout,
                                           context=insecure_context(),
                                           source_address=(self.source, 0) if self.source else None)

    def request(self, method, path, body=None, content_type='application/json', timeout=WAIT_S):
        c = self.connect(timeout)
        headers = {}
        if method != 'GET':
            headers['Origin'] = self.daemon.origin
            if self.csrf:
                headers['X-CSRF-Token'] = self.csrf
        if self.cookie:
            headers['Cookie'] = self.cookie
        if body is not None:
            headers['Content-Type'] = content_type
            if not isinstance(body, (bytes, bytearray)):
                body = json.dumps(body).encode()
        try:
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            text = r.read()
            for value in r.headers.get_all('Set-Cookie') or []:
                if value.startswith('kes_session='):
                    self.cookie = value.split(';', 1)[0]
            data = json.loads(text) if text and r.headers.get_content_type() == 'application/json' else {}
            return r.status, data
        finally:
            c.close()

    def login(self, user=USER, password=PASSWORD):
        nonce = base64.b64encode(os.urandom(18)).decode()
        name = user.replace('=', '=3D').replace(',', '=2C')
        first_bare = f'n={name},r={nonce}'
        status, start = self.request('POST', '/api/login/start', {'message': 'n,,' + first_bare})
        if status != 200:
            raise RuntimeError(f'login/start answered {status}: {start}')
        fields = dict(p.split('=', 1) for p in start['message'].split(','))
        salted = hashlib.pbkdf2_hmac('sha256', password.encode(), base64.b64decode(fields['s']), int(fields['i']))
        client_key = hmac.new(salted, b'Client Key', 'sha256').digest()
        final_bare = f'c=biws,r={fields["r"]}'
        auth = f'{first_bare},{start["message"]},{final_bare}'.encode()
        signature = hmac.new(hashlib.sha256(client_key).digest(), auth, 'sha256').digest()
        proof = base64.b64encode(bytes(a ^ b for a, b in zip(client_key, signature))).decode()
        status, final = self.request('POST', '/api/login/finish',
                                     {'id': start['id'], 'message': f'{final_bare},p={proof}'})
        if status != 200:
            raise RuntimeError(f'login/finish answered {status}: {final}')
        server_key = hmac.new(salted, b'Server Key', 'sha256').digest()
        expected = base64.b64encode(hmac.new(server_key, auth, 'sha256').digest()).decode()
        if final['message'] != 'v=' + expected:
            raise RuntimeError('the daemon did not prove that it knows the password')
        self.csrf = final['csrf']
        return self

    def events(self, port):
        """The port's upgrade as server-sent events: yields each {Upgrade} as it comes."""
        c = self.connect(timeout=WAIT_S * 10)
        try:
            c.request('GET', f'/api/ports/{port}/upgrade/events', headers={'Cookie': self.cookie})
            r = c.getresponse()
            if r.status != 200:
                raise RuntimeError(f'upgrade/events answered {r.status}: {r.read()[:200]}')
            data = ''
            while True:
                line = r.fp.readline()
                if not line:
                    return
                line = line.decode().rstrip('\r\n')
                if line.startswith('data:'):
                    data += line[5:].lstrip(' ')
                elif line == '' and data:
                    yield json.loads(data)
                    data = ''
        finally:
            c.close()

    def upgrade(self, port, camera, name, image, sha256=None, model='rev1'):
        query = {'name': name, 'model': model, 'loader': '0'}
        if sha256:
            query['sha256'] = sha256
        return self.request('POST', f'/api/ports/{port}/cameras/{camera}/upgrade?' + urllib.parse.urlencode(query),
                            image, content_type='application/octet-stream')
