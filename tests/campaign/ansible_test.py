"""The fleet playbooks of docs/ansible run for real with ansible-core against kestrune-dvrd sites
on this machine (connection: local): each passes, and its second run changes nothing."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import fleet

ARGS = None
HERE = os.path.dirname(os.path.abspath(__file__))
PLAYBOOKS = os.path.join(HERE, '..', '..', 'docs', 'ansible')
IMAGE = 'R2460B_V02.bin'


def recap(output):
    """{host: {'ok': n, 'changed': n, 'failed': n, ...}} from the PLAY RECAP."""
    hosts = {}
    for host, counts in re.findall(r'^(\S+)\s+:\s+(ok=.*)$', output, re.M):
        hosts[host] = {k: int(v) for k, v in re.findall(r'(\w+)=(\d+)', counts)}
    return hosts


class PlaybookTest(unittest.TestCase):
    def setUp(self):
        if not shutil.which('ansible-playbook'):
            self.skipTest('ansible-playbook is missing (scripts/setup.sh installs ansible-core)')
        self.folder = tempfile.mkdtemp(prefix='kes-ansible-')
        self.sites = fleet.start_sites(
            ARGS.dvrd, ARGS.camsim, self.folder,
            [[f'id={i},type=B,form=A,next=1.3.0' for i in ids] for ids in ([1, 2], [3])])
        fleet.write_image(os.path.join(self.folder, IMAGE), 2)
        password = os.path.join(self.folder, 'installer.pw')
        with open(password, 'w') as f:
            f.write(fleet.PASSWORD + '\n')
        os.chmod(password, 0o600)
        lines = ['[dvrs]']
        for site, ids in zip(self.sites, ([1, 2], [3])):
            lines.append(f'{site.name} ansible_host=127.0.0.1 dvr_port={site.port} '
                         f'dvr_fingerprint={site.fingerprint} camera_ids="{ids}"')
        lines += ['', '[dvrs:vars]', f'dvr_user={fleet.USER}', f'dvr_password_file={password}',
                  'ansible_connection=local', 'ansible_python_interpreter=/usr/bin/python3', '',
                  '[local]', 'localhost ansible_connection=local '
                  'ansible_python_interpreter=/usr/bin/python3']
        self.inventory = os.path.join(self.folder, 'sites.ini')
        with open(self.inventory, 'w') as f:
            f.write('\n'.join(lines) + '\n')
        self.env = fleet.cli_env(self.folder)
        self.env.update({'ANSIBLE_HOME': os.path.join(self.folder, 'ansible'),
                         'ANSIBLE_LOCAL_TEMP': os.path.join(self.folder, 'ansible', 'tmp'),
                         'ANSIBLE_NOCOLOR': '1', 'ANSIBLE_FORCE_COLOR': '0',
                         'ANSIBLE_RETRY_FILES_ENABLED': '0', 'ANSIBLE_STDOUT_CALLBACK': 'default'})
        # The key was given per site: nobody is asked.
        self.env.pop('KESTRUNE_PASSWORD')

    def tearDown(self):
        for s in self.sites:
            s.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def play(self, playbook, *extra):
        p = subprocess.run(['ansible-playbook', '-i', self.inventory,
                            os.path.join(PLAYBOOKS, playbook), '-e', f'kestrune_cli={ARGS.cli}',
                            '-e', f'firmware={os.path.join(self.folder, IMAGE)}', *extra],
                           cwd=self.folder, env=self.env, capture_output=True, text=True,
                           timeout=900)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return recap(p.stdout), p.stdout

    def test_the_upgrade_playbook_twice_the_second_changes_nothing(self):
        first, out = self.play('upgrade-cameras.yml')
        self.assertEqual({h: r['failed'] for h, r in first.items()}, {'site-1': 0, 'site-2': 0})
        self.assertEqual({h: r['changed'] for h, r in first.items()}, {'site-1': 1, 'site-2': 1},
                         out)
        second, out = self.play('upgrade-cameras.yml')
        self.assertEqual({h: r['changed'] for h, r in second.items()},
                         {'site-1': 0, 'site-2': 0}, out)
        self.assertEqual([s.accepted() for s in self.sites], [{1: 1, 2: 1}, {3: 1}])

    def test_the_campaign_playbook_twice_the_second_changes_nothing(self):
        extra = ('-e', 'campaign=spring', '-e', f'campaign_dir={self.folder}')
        first, out = self.play('campaign.yml', *extra)
        self.assertEqual(first['localhost']['failed'], 0, out)
        self.assertGreater(first['localhost']['changed'], 0, out)
        second, out = self.play('campaign.yml', *extra)
        self.assertEqual(second['localhost']['changed'], 0, out)
        self.assertEqual([s.accepted() for s in self.sites], [{1: 1, 2: 1}, {3: 1}])
        self.assertTrue(os.path.exists(os.path.join(self.folder, 'spring.html')))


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
