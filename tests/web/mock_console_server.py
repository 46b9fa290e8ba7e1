#!/usr/bin/env python3
"""A stand-in for kestrune-dvrd's web console server, for working on the pages alone.

It serves dvrd/web/pages over HTTPS and answers the console's API with a few in-memory
cameras: SCRAM-SHA-256 login (RFC 5802, the same verifier form as the daemon), a throttle,
sessions with a CSRF token, scan, version, Read Info, service commands, an upgrade upload
and its progress as server-sent events, as docs/web-console.md's API section says. It is a development aid: the browser tests run against
kestrune-dvrd itself when it is built with its web console.

    python3 mock_console_server.py --pages dvrd/web/pages --port 8443
"""
import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import secrets
import socketserver
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse

ITERATIONS = 4096
TYPES = {'B': 1, 'AF': 2, 'D': 3, 'BM': 4}
MIME = {'.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8',
        '.js': 'text/javascript; charset=utf-8', '.svg': 'image/svg+xml'}


def verifier(password, salt):
    salted = hashlib.pbkdf2_hmac('sha256', password.encode(), salt, ITERATIONS)
    client_key = hmac.new(salted, b'Client Key', 'sha256').digest()
    return {'salt': salt, 'stored': hashlib.sha256(client_key).digest(),
            'server': hmac.new(salted, b'Server Key', 'sha256').digest()}


class World:
    def __init__(self, users, block_ms):
        self.lock = threading.Lock()
        self.users = {u: verifier(p, secrets.token_bytes(16)) for u, p in users.items()}
        self.logins = {}
        self.sessions = {}
        self.blocked_until = 0.0
        self.block_ms = block_ms
        self.ports = {2: {1: {'version': 'V2.1.0 R2460B', 'type': 1, 'model': 'BOX-30Hz'},
                          3: {'version': 'V2.0.7 R2460AF', 'type': 2, 'model': 'D-30Hz(AF)'}},
                      3: {}}
        self.bus = []          # (port, id, what) for every command that reached a camera
        self.saved = {}        # (port, id) -> bytes of the last image a camera took
        self.upgrades = {}     # port -> its last upgrade
        self.changed = threading.Condition(self.lock)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    world: World = None
    pages = ''

    def log_message(self, *args):
        pass

    def send_json(self, code, body, headers=()):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(data)))
        self.send_header('Cache-Control', 'no-store')
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get('Content-Length') or 0)
        return self.rfile.read(n) if n else b''

    def session(self):
        cookie = self.headers.get('Cookie') or ''
        for part in cookie.split(';'):
            k, _, v = part.strip().partition('=')
            if k == 'kes_session' and v in self.world.sessions:
                return self.world.sessions[v]
        return None

    def do_GET(self):
        path = urllib.parse.urlparse(self.path).path
        if path == '/api/info':
            return self.send_json(200, {'fingerprint': FINGERPRINT_B64, 'fingerprintHex': FINGERPRINT})
        if path == '/api/session':
            s = self.session()
            if not s:
                return self.send_json(401, {'error': 'Not logged in.'})
            return self.send_json(200, {'user': s['user'], 'csrf': s['csrf']})
        if path == '/api/test/bus':  # what reached the cameras, for the tests
            with self.world.lock:
                return self.send_json(200, {'bus': self.world.bus,
                                            'saved': {f'{p}/{i}': hashlib.sha256(b).hexdigest()
                                                      for (p, i), b in self.world.saved.items()}})
        if path.startswith('/api/'):
            if not self.session():
                return self.send_json(401, {'error': 'Not logged in.'})
            if path == '/api/ports':
                with self.world.lock:
                    ports = []
                    for n in sorted(self.world.ports):
                        u = self.world.upgrades.get(n)
                        running = u and u['state'] == 'running'
                        ports.append({'number': n, 'name': f'COM{n}', 'kind': 'simulated',
                                      'holder': f"web console ({u['user']})" if running else None,
                                      'upgrade': dict(u) if u else None})
                return self.send_json(200, {'ports': ports})
            parts = path.strip('/').split('/')
            if len(parts) >= 4 and parts[:2] == ['api', 'ports'] and parts[3] == 'upgrade':
                port = int(parts[2])
                with self.world.lock:
                    u = self.world.upgrades.get(port)
                    if not u:
                        return self.send_json(404, {'error': 'No upgrade on this port.'})
                    if len(parts) == 4:
                        return self.send_json(200, dict(u))
                return self.events(u)
            return self.send_json(404, {'error': 'No such API.'})
        name = 'index.html' if path == '/' else path.lstrip('/')
        full = os.path.realpath(os.path.join(self.pages, name))
        if not full.startswith(os.path.realpath(self.pages) + os.sep) or not os.path.isfile(full):
            return self.send_json(404, {'error': 'Not found.'})
        data = open(full, 'rb').read()
        self.send_response(200)
        self.send_header('Content-Type', MIME.get(os.path.splitext(full)[1], 'application/octet-stream'))
        self.send_header('Content-Length', str(len(data)))
        self.send_header('Content-Security-Policy', "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'")
        self.send_header('X-Content-Type-Options', 'nosniff')
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        path = urllib.parse.urlparse(self.path).path
        w = self.world
        raw = self.body()
        if self.headers.get('Origin') != f'https://{self.headers.get("Host")}':
            return self.send_json(403, {'error': 'Refused: the request did not come from this console.'})
        if path == '/api/login/start':
            with w.lock:
                wait = w.blocked_until - time.monotonic()
                if wait > 0:
                    return self.send_json(429, {'error': 'Too many failed logins.', 'retryAfter': int(wait + 0.999)},
                                          [('Retry-After', str(int(wait + 0.999)))])
            first = json.loads(raw)['message']
            bare = first[3:]
            attrs = dict(p.split('=', 1) for p in bare.split(','))
            user = attrs['n']
            v = w.users.get(user) or verifier(secrets.token_hex(8), hashlib.sha256(user.encode()).digest()[:16])
            nonce = attrs['r'] + base64.b64encode(secrets.token_bytes(18)).decode()
            server_first = f"r={nonce},s={base64.b64encode(v['salt']).decode()},i={ITERATIONS}"
            lid = secrets.token_hex(16)
            with w.lock:
                w.logins[lid] = {'user': user, 'v': v, 'known': user in w.users, 'bare': bare,
                                 'server_first': server_first, 'nonce': nonce}
            return self.send_json(200, {'id': lid, 'message': server_first})
        if path == '/api/login/finish':
            msg = json.loads(raw)
            with w.lock:
                login = w.logins.pop(msg['id'], None)
            if not login:
                return self.send_json(401, {'error': 'The login took too long. Try again.'})
            final = msg['message']
            without_proof, _, proof = final.rpartition(',p=')
            auth = f"{login['bare']},{login['server_first']},{without_proof}".encode()
            v = login['v']
            signature = hmac.new(v['stored'], auth, 'sha256').digest()
            client_key = bytes(a ^ b for a, b in zip(base64.b64decode(proof), signature))
            ok = (login['known'] and without_proof == f"c=biws,r={login['nonce']}" and
                  hmac.compare_digest(hashlib.sha256(client_key).digest(), v['stored']))
            if not ok:
                with w.lock:
                    w.blocked_until = time.monotonic() + 20  # the daemon's first delay in the tests
                return self.send_json(401, {'error': 'Wrong user ID or password.'})
            sid = secrets.token_hex(16)
            csrf = secrets.token_hex(16)
            with w.lock:
                w.sessions[sid] = {'user': login['user'], 'csrf': csrf}
            server_sig = base64.b64encode(hmac.new(v['server'], auth, 'sha256').digest()).decode()
            return self.send_json(200, {'message': f'v={server_sig}', 'user': login['user'], 'csrf': csrf},
                                  [('Set-Cookie', f'kes_session={sid}; Path=/; Secure; HttpOnly; SameSite=Strict')])
        s = self.session()
        if not s:
            return self.send_json(401, {'error': 'Not logged in.'})
        if self.headers.get('X-CSRF-Token') != s['csrf']:
            return self.send_json(403, {'error': 'Refused: the request did not come from this console.'})
        if path == '/api/logout':
            with w.lock:
                w.sessions = {k: v for k, v in w.sessions.items() if v is not s}
            self.send_response(204)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return None
        parts = path.strip('/').split('/')
        if len(parts) == 4 and parts[:2] == ['api', 'ports'] and parts[3] == 'scan':
            port = int(parts[2])
            req = json.loads(raw)
            found = []
            for cid in range(req['from'], req['to'] + 1):
                with w.lock:
                    w.bus.append((port, cid, 'read-version'))
                    cam = w.ports.get(port, {}).get(cid)
                if cam:
                    found.append({'id': cid, 'version': cam['version'], 'type': cam['type'], 'model': cam['model']})
            return self.send_json(200, {'cameras': found})
        if len(parts) == 6 and parts[:2] == ['api', 'ports'] and parts[3] == 'cameras':
            port, cid, what = int(parts[2]), int(parts[4]), parts[5]
            with w.lock:
                cam = w.ports.get(port, {}).get(cid)
                if what != 'upgrade':
                    w.bus.append((port, cid, what))
            if not cam:
                return self.send_json(503, {'error': 'Camera is not response\nPlease check RS485ID'})
            if what == 'version':
                return self.send_json(200, {'version': cam['version'], 'type': cam['type'], 'model': cam['model']})
            if what == 'info':
                return self.send_json(200, {'info': 'H/W 3, Lens 1'})
            if what == 'command':
                return self.send_json(200, {'status': 'Sent.'})
            if what == 'upgrade':
                return self.upgrade(port, cid, s['user'], raw)
        return self.send_json(404, {'error': 'No such API.'})

    def upgrade(self, port, cid, user, image):
        w = self.world
        query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        name = query.get('name', [''])[0]
        sha256 = query.get('sha256', [None])[0]
        if query.get('loader') != ['0'] or query.get('model') != ['rev2']:
            return self.send_json(400, {'error': 'The tests upgrade main firmware of Rev2.0 cameras.'})
        if sha256 and hashlib.sha256(image).hexdigest() != sha256:
            return self.send_json(422, {'error': f"'{name}' does not match its SHA256SUMS: nothing was sent."})
        with w.lock:
            if port in w.upgrades and w.upgrades[port]['state'] == 'running':
                return self.send_json(409, {'error': f'Port COM{port} is in use by web console ({user}).',
                                            'holder': f'web console ({user})'})
            blocks = (len(image) + 1023) // 1024
            u = {'port': port, 'camera': cid, 'name': name, 'user': user, 'state': 'running',
                 'block': 0, 'blocks': blocks, 'secondsLeft': 3 + blocks, 'expectedSeconds': 3 + blocks,
                 'ok': None, 'text': 'Firmware upgrade in progress'}
            w.upgrades[port] = u
        threading.Thread(target=run_upgrade, args=(w, u, image), daemon=True).start()
        return self.send_json(202, dict(u))

    def events(self, u):
        """The upgrade as server-sent events: now, at each block, and at its end."""
        self.send_response(200)
        self.send_header('Content-Type', 'text/event-stream')
        self.send_header('Cache-Control', 'no-store')
        self.end_headers()
        seen = None
        while True:
            with self.world.lock:
                while seen == u['block'] and u['state'] == 'running':
                    self.world.changed.wait()
                now = dict(u)
            seen = now['block'] if now['state'] == 'running' else None
            self.wfile.write(f'event: upgrade\ndata: {json.dumps(now)}\n\n'.encode())
            self.wfile.flush()
            if now['state'] != 'running':
                break
        self.close_connection = True


def run_upgrade(w, u, image):
    for block in range(1, u['blocks'] + 1):
        time.sleep(w.block_ms / 1000)
        with w.lock:
            u['block'] = block
            u['secondsLeft'] = u['blocks'] - block
            w.bus.append((u['port'], u['camera'], 'block'))
            w.changed.notify_all()
    with w.lock:
        u.update(state='ended', ok=True, text='Firmware upgrade is complete!', secondsLeft=0)
        w.saved[(u['port'], u['camera'])] = image
        w.changed.notify_all()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a browser that went away mid-stream


FINGERPRINT = ''
FINGERPRINT_B64 = ''


def main():
    global FINGERPRINT, FINGERPRINT_B64
    ap = argparse.ArgumentParser()
    ap.add_argument('--pages', required=True)
    ap.add_argument('--port', type=int, default=0)
    ap.add_argument('--block-ms', type=int, default=100)
    ap.add_argument('--user', action='append', default=['admin=12345'])
    args = ap.parse_args()
    tmp = tempfile.mkdtemp()
    cert, key = os.path.join(tmp, 'cert.pem'), os.path.join(tmp, 'key.pem')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
                    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=localhost'], check=True, capture_output=True)
    der = ssl.PEM_cert_to_DER_cert(open(cert).read())
    FINGERPRINT = ':'.join(f'{b:02X}' for b in hashlib.sha256(der).digest())
    FINGERPRINT_B64 = 'SHA256:' + base64.b64encode(hashlib.sha256(der).digest()).decode().rstrip('=')
    Handler.world = World(dict(u.split('=', 1) for u in args.user), args.block_ms)
    Handler.pages = args.pages
    server = Server(('127.0.0.1', args.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(f'https://127.0.0.1:{server.server_address[1]}/', flush=True)
    server.serve_forever()


if __name__ == '__main__':
    main()
