"""Sites for campaign tests and benchmarks: each a kestrune-dvrd on loopback whose COM2 leads to
strict simulated cameras (kestrune-camsim on a pseudo-terminal, which reports every image it
takes), an inventory naming them, and kestrune-cli run as a user runs it."""
import base64
import hashlib
import hmac
import os
import re
import signal
import subprocess
import threading
import time

# Generous: the suites run on a busy two-core machine.
WAIT_S = 120
USER, PASSWORD = 'installer', '24680'
# The fewest iterations a client accepts: the tests log in often.
ITERATIONS = 100000


def scram_verifier(password, iterations=ITERATIONS):
    salt = os.urandom(16)
    salted = hashlib.pbkdf2_hmac('sha256', password.encode(), salt, iterations)
    client_key = hmac.new(salted, b'Client Key', 'sha256').digest()
    server_key = hmac.new(salted, b'Server Key', 'sha256').digest()
    b64 = lambda b: base64.b64encode(b).decode()  # noqa: E731
    return (f'SCRAM-SHA-256${iterations}:{b64(salt)}$'
            f'{b64(hashlib.sha256(client_key).digest())}:{b64(server_key)}')


def ahead_of_the_load():
    """The sites stand for DVRs and cameras, which are machines of their own: a strict camera
    judges the pauses between blocks by when the bytes reach it, so the sites run ahead of the
    builds beside them where the machine lets them (root or CAP_SYS_NICE)."""
    try:
        os.nice(-10)
    except OSError:
        pass


def write_image(path, blocks, seed=5):
    """An image of `blocks` 1024-byte blocks of pseudo-random bytes."""
    data = bytearray()
    x = seed
    for _ in range(blocks * 1024):
        x = (x * 1103515245 + 12345) & 0x7fffffff
        data.append((x >> 16) & 0xff)
    with open(path, 'wb') as f:
        f.write(data)
    return bytes(data)


class Site:
    """kestrune-dvrd with one bus (COM2) of simulated cameras in kestrune-camsim."""

    def __init__(self, dvrd, camsim, folder, name, cameras, verifier):
        self.name = name
        self.dir = os.path.join(folder, name)
        os.makedirs(self.dir, exist_ok=True)
        self.images = []  # (camera id, accepted) as the simulator reports them
        self._lock = threading.Lock()
        self.camsim = subprocess.Popen(
            [camsim, '--pty', '--strict'] + [a for c in cameras for a in ('--camera', c)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            preexec_fn=ahead_of_the_load)
        words = self.camsim.stdout.readline().split()
        if len(words) != 2 or words[0] != 'pty':
            raise RuntimeError('kestrune-camsim did not open a pseudo-terminal')
        self._threads = [threading.Thread(target=self._read_camsim, daemon=True)]
        self._threads[0].start()
        config = os.path.join(self.dir, 'dvrd.toml')
        with open(config, 'w') as f:
            f.write('[listen]\naddress = "127.0.0.1"\nport = 0\n\n[link]\nlogin_timeout_ms = 60000\n'
                    f'\n[users]\n{USER} = "{verifier}"\n'
                    f'\n[[port]]\nnumber = 2\ndevice = "{words[1]}"\n')
        os.chmod(config, 0o600)
        self.log_path = os.path.join(self.dir, 'dvrd.log')
        self.dvrd = subprocess.Popen([dvrd, 'run', '--config', config],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                     preexec_fn=ahead_of_the_load)
        deadline = time.monotonic() + WAIT_S
        line = ''
        while 'listening on' not in line:
            line = self.dvrd.stderr.readline()
            if not line or time.monotonic() > deadline:
                raise RuntimeError(f'kestrune-dvrd of {name} did not start')
        self.port = int(re.search(r'port (\d+),', line).group(1))
        self.fingerprint = re.search(r'TLS key (SHA256:\S+)', line).group(1)
        self._threads.append(threading.Thread(target=self._drain, daemon=True))
        self._threads[-1].start()

    def _drain(self):
        with open(self.log_path, 'w') as log:
            for line in self.dvrd.stderr:
                log.write(line)
                log.flush()

    def _read_camsim(self):
        for line in self.camsim.stdout:
            words = line.split()
            if words and words[0] == 'image':
                fields = dict(w.split('=', 1) for w in words[1:] if '=' in w)
                with self._lock:
                    self.images.append((int(fields['camera']), fields.get('accepted') == 'yes'))

    def accepted(self):
        """How many whole images each camera took: {id: n}."""
        with self._lock:
            counts = {}
            for camera, ok in self.images:
                if ok:
                    counts[camera] = counts.get(camera, 0) + 1
            return counts

    def sent_anything(self):
        with self._lock:
            return bool(self.images)

    def close(self):
        for p in (self.dvrd, self.camsim):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        # The readers end with their programs' output; then it is closed.
        for t in self._threads:
            t.join(10)
        for stream in (self.camsim.stdout, self.dvrd.stderr):
            stream.close()


def start_sites(dvrd, camsim, folder, cameras_per_site):
    """One Site per entry of cameras_per_site (a list of camera description lists)."""
    verifier = scram_verifier(PASSWORD)
    return [Site(dvrd, camsim, folder, f'site-{i + 1}', cams, verifier)
            for i, cams in enumerate(cameras_per_site)]


def write_inventory(path, sites, ids=None):
    """An inventory of the sites; ids: each site's IDs (None: the bus is scanned)."""
    with open(path, 'w') as f:
        f.write(f'[defaults]\nuser = "{USER}"\nport = "COM2"\n')
        for i, s in enumerate(sites):
            f.write(f'\n[[dvr]]\nname = "{s.name}"\naddress = "127.0.0.1:{s.port}"\n'
                    f'fingerprint = "{s.fingerprint}"\n')
            if ids is not None and ids[i] is not None:
                f.write(f'ids = [{", ".join(str(x) for x in ids[i])}]\n')


def cli_env(folder, record=None):
    env = dict(os.environ)
    env['XDG_CONFIG_HOME'] = os.path.join(folder, 'config')
    env['XDG_DATA_HOME'] = os.path.join(folder, 'data')
    env['KESTRUNE_PASSWORD'] = PASSWORD
    env['KESTRUNE_RECORD'] = record or os.path.join(folder, 'record.sqlite')
    return env


def run_cli(cli, args, folder, env=None, timeout=600):
    p = subprocess.run([cli] + args, cwd=folder, env=env or cli_env(folder),
                       capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


class Running:
    """kestrune-cli started and left running, its output gathered."""

    def __init__(self, cli, args, folder, env=None):
        self.proc = subprocess.Popen([cli] + args, cwd=folder, env=env or cli_env(folder),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.lines.append(line)

    def text(self):
        with self._lock:
            return ''.join(self.lines)

    def wait_for(self, needle, timeout=WAIT_S):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if re.search(needle, self.text()):
                return True
            if self.proc.poll() is not None:
                time.sleep(0.2)
                return bool(re.search(needle, self.text()))
            time.sleep(0.05)
        return False

    def signal(self, sig):
        self.proc.send_signal(sig)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(30)

    def wait(self, timeout=600):
        return self.proc.wait(timeout)
