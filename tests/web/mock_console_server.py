#!/usr/bin/env python3
"""A stand-in for kestrune-dvrd's web console server, for working on the pages alone.

It serves dvrd/web/pages over HTTPS and answers the console's API with a few in-memory
cameras: SCRAM-SHA-256 login (RFC 5802, the same verifier form as the daemon), a throttle,
sessions with a CSRF token, scan, version, Read Info, service commands, an upgrade upload
and its progress over a WebSocket. It is a development aid: the browser tests run against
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
        self.upgrades = {}     # port -> progress dict
        self.sockets = []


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
                    ports = [{'number': n, 'busy': ('an upgrade from the web console' if n in self.world.upgrades and
                                                    self.world.upgrades[n]['state'] == 'running' else None)}
                             for n in sorted(self.world.ports)]
                return self.send_json(200, {'ports': ports})
            if path == '/api/upgrades':
                with self.world.lock:
                    return self.send_json(200, {'upgrades': list(self.world.upgrades.values())})
            if path == '/api/progress':
                return self.websocket()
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
        if self.headers.get('X-CSRF-Token') != s['csrf'] or self.headers.get('Origin') != f'https://{self.headers.get("Host")}':
            return self.send_json(403, {'error': 'Refused: the request did not come from this console.'})
        if path == '/api/logout':
            with w.lock:
                w.sessions = {k: v for k, v in w.sessions.items() if v is not s}
            return self.send_json(200, {})
        parts = path.strip('/').split('/')
        if len(parts) == 4 and parts[:2] == ['api', 'ports'] and parts[3] == 'scan':
            port = int(parts[2])
            req = json.loads(raw)
            found = []
            for cid in range(req['first'], req['last'] + 1):
                with w.lock:
                    w.bus.append((port, cid, 'read-version'))
                    cam = w.ports.get(port, {}).get(cid)
                if cam:
                    found.append({'id': cid, **cam})
            return self.send_json(200, {'cameras': found})
        if len(parts) == 6 and parts[:2] == ['api', 'ports'] and parts[3] == 'cameras':
            port, cid, what = int(parts[2]), int(parts[4]), parts[5]
            with w.lock:
                cam = w.ports.get(port, {}).get(cid)
                if what != 'upgrade':
                    w.bus.append((port, cid, what))
            if what == 'version':
                return self.send_json(200, {'camera': dict(cam) if cam else {}})
            if what == 'info':
                return self.send_json(200, {'camera': {'info': 'H/W 3, Lens 1'} if cam else {}})
            if what == 'command':
                return self.send_json(200, {'status': 'Sent.'})
            if what == 'upgrade':
                return self.upgrade(port, cid, cam, raw)
        return self.send_json(404, {'error': 'No such API.'})

    def upgrade(self, port, cid, cam, image):
        w = self.world
        name = urllib.parse.unquote(self.headers.get('X-File-Name', ''))
        if hashlib.sha256(image).hexdigest() != self.headers.get('X-Sha256'):
            return self.send_json(422, {'error': f"'{name}' arrived damaged: nothing was sent to the camera."})
        with w.lock:
            if port in w.upgrades and w.upgrades[port]['state'] == 'running':
                return self.send_json(409, {'error': 'The port is busy.', 'holder': 'an upgrade from the web console'})
            blocks = (len(image) + 1023) // 1024
            u = {'job': secrets.token_hex(8), 'port': port, 'id': cid, 'file': name, 'block': 0, 'blocks': blocks, 'state': 'running',
                 'type': cam['type'] if cam else 0, 'version': cam['version'] if cam else '',
                 'msLeft': 3000 + blocks * 1000, 'status': 'Firmware upgrade in progress', 'ok': False}
            w.upgrades[port] = u
        threading.Thread(target=run_upgrade, args=(w, u, image), daemon=True).start()
        return self.send_json(202, {'upgrade': dict(u)})

    def websocket(self):
        key = self.headers.get('Sec-WebSocket-Key', '')
        accept = base64.b64encode(hashlib.sha1((key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').encode()).digest()).decode()
        self.send_response(101)
        self.send_header('Upgrade', 'websocket')
        self.send_header('Connection', 'Upgrade')
        self.send_header('Sec-WebSocket-Accept', accept)
        self.end_headers()
        self.wfile.flush()
        with self.world.lock:
            self.world.sockets.append(self.wfile)
        try:
            while self.rfile.read(1):
                pass
        finally:
            with self.world.lock:
                self.world.sockets.remove(self.wfile)
        self.close_connection = True


def ws_frame(text):
    data = text.encode()
    n = len(data)
    head = bytes([0x81, n]) if n < 126 else bytes([0x81, 126]) + n.to_bytes(2, 'big')
    return head + data


def publish(w, u):
    frame = ws_frame(json.dumps(u))
    with w.lock:
        for out in list(w.sockets):
            try:
                out.write(frame)
                out.flush()
            except OSError:
                pass


def run_upgrade(w, u, image):
    for block in range(1, u['blocks'] + 1):
        time.sleep(w.block_ms / 1000)
        with w.lock:
            u['block'] = block
            u['msLeft'] = (u['blocks'] - block) * 1000
            w.bus.append((u['port'], u['id'], 'block'))
        publish(w, dict(u))
    with w.lock:
        u.update(state='done', ok=True, status='Firmware upgrade is complete!', msLeft=0)
        w.saved[(u['port'], u['id'])] = image
    publish(w, dict(u))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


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
