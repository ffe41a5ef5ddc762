"""Differential test: our XML trees against Python's xml.etree.

For every fixture, the tree our parser builds in raw-text mode must equal
the one xml.etree builds (names with their prefixes, attributes in order,
the element text with the text between children); in decoded mode the texts
are the same with characters below 256 as single bytes. The tree written
back must pass `xmllint --noout` and parse to the same tree again. Files
named bad_* must be refused by both parsers.
Usage: xml_etree_diff.py <xml_tree_dump> <fixture folder>
"""
import io
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

XML_NS = "http://www.w3.org/XML/1998/namespace"


def etree_parse(data):
    """(root, uri -> prefix) from Python's parser."""
    prefixes = {XML_NS: "xml"}
    root = None
    for event, item in ET.iterparse(io.BytesIO(data), events=("start-ns", "start")):
        if event == "start-ns":
            prefix, uri = item
            prefixes.setdefault(uri, prefix)
        elif root is None:
            root = item
    return root, prefixes


def qualified(name, prefixes):
    if name.startswith("{"):
        uri, local = name[1:].split("}", 1)
        prefix = prefixes[uri]
        return prefix + ":" + local if prefix else local
    return name


def text_of(el):
    return (el.text or "") + "".join(child.tail or "" for child in el)


def as_bytes(text, decoded):
    if not decoded:
        return text.encode("utf-8")
    return b"".join(bytes([ord(c)]) if ord(c) < 256 else c.encode("utf-8") for c in text)


def etree_lines(data, decoded=False, text_for=None):
    root, prefixes = etree_parse(data)
    lines = []

    def walk(el, depth):
        lines.append("E %d %s" % (depth, qualified(el.tag, prefixes)))
        for name, value in el.attrib.items():
            if value:
                lines.append("A %s %s" % (qualified(name, prefixes), as_bytes(value, decoded).hex()))
        text = text_of(el) if text_for is None else text_for(el)
        lines.append("T %s" % as_bytes(text, decoded).hex())
        for child in el:
            walk(child, depth + 1)

    walk(root, 0)
    return lines


def dump(helper, how, path):
    run = subprocess.run([helper, how, path], capture_output=True)
    return run.returncode, run.stdout


def main():
    helper, folder = sys.argv[1], sys.argv[2]
    failures = 0
    names = sorted(os.listdir(folder))
    for name in names:
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            data = f.read()
        if name.startswith("bad_"):
            try:
                etree_parse(data)
                python_ok = True
            except (ET.ParseError, LookupError):
                python_ok = False
            code, _ = dump(helper, "raw", path)
            if python_ok or code != 2:
                print("FAIL %s: python parsed=%s, ours exit %d" % (name, python_ok, code))
                failures += 1
            continue

        for how in ("raw", "decoded"):
            code, out = dump(helper, how, path)
            ours = out.decode("ascii").splitlines()
            theirs = etree_lines(data, decoded=(how == "decoded"))
            if code != 0 or ours != theirs:
                print("FAIL %s (%s): exit %d" % (name, how, code))
                for a, b in zip(ours, theirs):
                    if a != b:
                        print("  ours:   %s\n  python: %s" % (a, b))
                        break
                failures += 1

        # Written form: well formed, and the same tree once more. Write puts a
        # line feed before a non-empty text and after every child.
        code, written = dump(helper, "write", path)
        lint = subprocess.run(["xmllint", "--noout", "-"], input=written, capture_output=True)
        if code != 0 or lint.returncode != 0:
            print("FAIL %s (write): exit %d, xmllint: %s" % (name, code, lint.stderr.decode(errors="replace")))
            failures += 1
            continue
        original, _ = etree_parse(data)
        expected_text = {}

        def expect(el, orig):
            text = text_of(orig)
            expected_text[el] = ("\n" + text if text else "") + "\n" * len(orig)
            for a, b in zip(el, orig):
                expect(a, b)

        reparsed, _ = etree_parse(written)
        expect(reparsed, original)
        want = etree_lines(data, text_for=lambda el: "")
        got = etree_lines(written, text_for=lambda el: "")
        texts_ok = all(text_of(el) == t for el, t in expected_text.items())
        if want != got or not texts_ok:
            print("FAIL %s (write round trip)" % name)
            failures += 1

    print("%d fixtures, %d failures" % (len(names), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
