#!/usr/bin/env python3
"""Prints `deb-src` lines for the Debian archives this machine's apt configuration already uses.

Reads /etc/apt/sources.list and /etc/apt/sources.list.d/ (one-line `.list` files and deb822
`.sources` files), keeps the enabled `deb` entries for this release's suite with the `main`
component, and writes each as a one-line `deb-src` entry, its signing key kept. Exits 1 with a
message when there is none. APT_ROOT (default /) and RELEASE (default: VERSION_CODENAME of
os-release) let a test point it elsewhere.
"""
import glob
import os
import sys

root = os.environ.get("APT_ROOT", "/")


def release():
    if os.environ.get("RELEASE"):
        return os.environ["RELEASE"]
    try:
        with open(os.path.join(root, "etc/os-release"), encoding="utf-8") as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                if key == "VERSION_CODENAME":
                    return value.strip('"')
    except OSError:
        pass
    return "bookworm"


def one_line_entries(path):
    """(options, uri, suite, components) of each `deb` line of a one-line sources file."""
    with open(path, encoding="utf-8") as f:
        for raw in f:
            words = raw.split("#", 1)[0].split()
            if not words or words[0] != "deb":
                continue
            words = words[1:]
            options = ""
            if words and words[0].startswith("["):
                opts = []
                while words:
                    w = words.pop(0)
                    opts.append(w)
                    if w.endswith("]"):
                        break
                options = " ".join(opts)
            if len(words) >= 3:
                yield options, words[0], words[1], words[2:]


def deb822_entries(path):
    """The same, from the stanzas of a deb822 `.sources` file."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for stanza in text.split("\n\n"):
        fields, key = {}, None
        for line in stanza.splitlines():
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t") and key:
                fields[key] += "\n" + line.strip()
            elif ":" in line:
                key, _, value = line.partition(":")
                key = key.strip().lower()
                fields[key] = value.strip()
        if "deb" not in fields.get("types", "").split():
            continue
        if fields.get("enabled", "yes").lower() == "no":
            continue
        signed = fields.get("signed-by", "")
        # An inline key block cannot go on one line; apt's trusted keys check the index then.
        options = f"[signed-by={signed}]" if signed and "\n" not in signed else ""
        for uri in fields.get("uris", "").split():
            for suite in fields.get("suites", "").split():
                yield options, uri, suite, fields.get("components", "").split()


def main():
    suite_wanted = release()
    files = [os.path.join(root, "etc/apt/sources.list")]
    parts = os.path.join(root, "etc/apt/sources.list.d")
    files += sorted(glob.glob(os.path.join(parts, "*.list")))
    files += sorted(glob.glob(os.path.join(parts, "*.sources")))
    found = []
    for path in files:
        if not os.path.isfile(path):
            continue
        reader = deb822_entries if path.endswith(".sources") else one_line_entries
        for options, uri, suite, components in reader(path):
            if suite == suite_wanted and "main" in components:
                line = " ".join(w for w in ("deb-src", options, uri, suite, "main") if w)
                if line not in found:
                    found.append(line)
    if not found:
        sys.stderr.write(
            f"no Debian source for {suite_wanted} main is configured in "
            f"{files[0]} or {parts}/ (a `deb` entry of the archive is needed)\n")
        return 1
    print("\n".join(found))
    return 0


if __name__ == "__main__":
    sys.exit(main())
