"""A PostgreSQL 15 server of its own for a test: initdb into a temporary folder, a Unix socket in
its own folder (no TCP), a free port number for the socket's name, stopped again at the end.
PostgreSQL refuses to run as root: as root the server runs as the unprivileged user `postgres`
(Debian's package makes it)."""
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

BIN = '/usr/lib/postgresql/15/bin'
WAIT_S = 60


class Unavailable(Exception):
    """Why no server can be started here (the test says so and skips)."""


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, database='kestrune', role='kestrune'):
        if not os.path.exists(os.path.join(BIN, 'initdb')):
            raise Unavailable(f'PostgreSQL 15 is not installed ({BIN}/initdb is missing); '
                              'scripts/setup.sh installs postgresql-15')
        self.as_user = []
        owner = None
        if os.geteuid() == 0:
            try:
                owner = pwd.getpwnam('postgres')
            except KeyError:
                raise Unavailable('running as root, and there is no unprivileged user '
                                  '"postgres" to run the server as')
            self.as_user = ['runuser', '-u', 'postgres', '--']
        self.dir = tempfile.mkdtemp(prefix='kes-pg-')
        self.data = os.path.join(self.dir, 'data')
        self.socket_dir = os.path.join(self.dir, 'socket')
        os.makedirs(self.socket_dir)
        if owner:
            for path in (self.dir, self.socket_dir):
                os.chown(path, owner.pw_uid, owner.pw_gid)
        self.port = free_port()
        self.database = database
        self.role = role
        self._run([os.path.join(BIN, 'initdb'), '-D', self.data, '-U', 'postgres', '-A', 'trust',
                   '-E', 'UTF8', '--no-sync'])
        self.log = os.path.join(self.dir, 'server.log')
        self._run([os.path.join(BIN, 'pg_ctl'), '-D', self.data, '-l', self.log, '-w', '-t',
                   str(WAIT_S), '-o',
                   f"-c listen_addresses='' -k {self.socket_dir} -p {self.port} -c fsync=off",
                   'start'])
        self.psql(f'CREATE ROLE {role} LOGIN')
        self.psql(f'CREATE DATABASE {database} OWNER {role}')

    def _run(self, args):
        p = subprocess.run(self.as_user + args, capture_output=True, text=True, timeout=WAIT_S * 2)
        if p.returncode != 0:
            raise RuntimeError(f'{" ".join(args)} failed:\n{p.stdout}\n{p.stderr}')
        return p.stdout

    def psql(self, sql, database='postgres', user='postgres'):
        return self._run([os.path.join(BIN, 'psql'), '-X', '-q', '-t', '-A', '-v',
                          'ON_ERROR_STOP=1', '-h', self.socket_dir, '-p', str(self.port),
                          '-U', user, '-d', database, '-c', sql])

    def url(self):
        return (f'postgresql://{self.role}@/{self.database}?host={self.socket_dir}'
                f'&port={self.port}')

    def close(self):
        try:
            self._run([os.path.join(BIN, 'pg_ctl'), '-D', self.data, '-m', 'immediate', '-w',
                       'stop'])
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)
