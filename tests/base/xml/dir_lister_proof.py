#!/usr/bin/python3
"""Directory listings against xmllint and find.

Listings of a tree with awkward names are well formed (xmllint --noout),
list exactly the paths find lists, and a merged listing holds the union of
both trees' relative paths once each.
"""
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

tool = sys.argv[1]
failures = []


def listing(*roots):
    out = subprocess.run([tool, *roots], capture_output=True, check=True, timeout=60).stdout
    lint = subprocess.run(["xmllint", "--noout", "-"], input=out, capture_output=True, timeout=60)
    if lint.returncode != 0:
        failures.append(f"xmllint: {lint.stderr.decode(errors='replace')}")
        return []
    return ET.fromstring(out).findall("item")


def find(root):
    out = subprocess.run(["find", root], capture_output=True, check=True, timeout=60).stdout.decode()
    return sorted(out.splitlines())


with tempfile.TemporaryDirectory() as tmp:
    first = os.path.join(tmp, "first")
    second = os.path.join(tmp, "second")
    names = ["index.html", "a & b.txt", "<tag>.css", "it's.js", "caf\u00e9.txt", "sub/deep/x.bin",
             "sub/Upper.TXT", "empty/"]
    for root, extra in ((first, []), (second, ["index.html", "mine.txt", "sub/y"])):
        for name in names + extra:
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if not name.endswith("/"):
                with open(path, "w") as f:
                    f.write(root + name)

    items = listing(first)
    listed = sorted(item.get("path") for item in items)
    if listed != find(first):
        failures.append(f"walk vs find:\n  {listed}\n  {find(first)}")
    for item in items:
        path = item.get("path")
        if item.get("type") == "file" and int(item.get("size")) != os.path.getsize(path):
            failures.append(f"size of {path}")

    merged = listing(first, second)
    parts = [item.get("part") for item in merged]
    want = sorted({os.path.relpath(p, root) for root in (first, second) for p in find(root)} - {"."},
                  key=lambda p: p.lower().encode())
    if parts != want:
        failures.append(f"merged parts:\n  {parts}\n  {want}")
    for item in merged:
        expected_root = second if os.path.exists(os.path.join(second, item.get("part"))) else first
        if item.get("path") != os.path.join(expected_root, item.get("part")):
            failures.append(f"merged path {item.get('path')}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
