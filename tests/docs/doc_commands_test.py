#!/usr/bin/env python3
"""Each fenced shell command of a document that runs kestrune-dvrd, run as written against a
temporary configuration: a reader who copies it gets what the text promises, not a usage error.

    doc_commands_test.py --dvrd PATH DOC.md...

The configuration path a command names is replaced by the temporary one (seeded with the
console on, as the document's own example has it), NAME by a user name, and a password is given
on standard input where a command asks for one.
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile

CONFIG_SEED = '[web]\nenabled = true\naddress = "127.0.0.1"\nport = 8443\n'


def fenced_commands(text, program):
    """The lines of ```sh blocks that start with the program, without their comments."""
    commands = []
    for block in re.findall(r'^```(?:sh|bash|console)\n(.*?)^```', text, re.M | re.S):
        for line in block.splitlines():
            words = shlex.split(line, comments=True)
            if words and words[0] == program:
                commands.append(words)
    return commands


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--dvrd', required=True)
    ap.add_argument('docs', nargs='+')
    args = ap.parse_args()
    failures = 0
    for doc in args.docs:
        with open(doc, encoding='utf-8') as f:
            commands = fenced_commands(f.read(), 'kestrune-dvrd')
        if not commands:
            print(f'{doc}: no kestrune-dvrd command in a fenced block')
            failures += 1
        for words in commands:
            with tempfile.TemporaryDirectory(prefix='kes-doc-') as folder:
                config = os.path.join(folder, 'dvrd.toml')
                with open(config, 'w', encoding='utf-8') as f:
                    f.write(CONFIG_SEED)
                os.chmod(config, 0o600)
                run = [os.path.abspath(args.dvrd)] + [config if w.endswith('.toml') else 'tech' if w == 'NAME' else w
                                     for w in words[1:]]
                done = subprocess.run(run, input='a password for the test\n', capture_output=True,
                                      text=True, cwd=folder, timeout=120)
                shown = ' '.join(words)
                if done.returncode != 0:
                    failures += 1
                    print(f'{doc}: "{shown}" ended with {done.returncode}:\n{done.stdout}{done.stderr}')
                else:
                    print(f'{doc}: "{shown}" runs')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
