"""A second reader of spool files (header, length, content, metadata block
through xml.etree) held against ours: for every file the hostile-value
writer makes and every spool fixture, both readers must agree on each field,
xmllint must accept the block and Python's email must parse the content."""
import email
import glob
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET


def raw(text):
    return (text or "").encode("latin-1")


def read_spool(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"QVTML100", path
    assert data[8:16] == b"EMAIL   ", path
    field = data[16:26]
    assert len(field) == 10 and field.strip().isdigit(), (path, field)
    length = int(field)
    assert 26 + length <= len(data), path
    content = data[26:26 + length]
    rest = data[26 + length:]
    end = rest.find(b"</qvtml>")
    assert end >= 0, path
    block = rest[:end + len(b"</qvtml>")]
    with tempfile.NamedTemporaryFile(suffix=".xml") as tmp:
        tmp.write(block)
        tmp.flush()
        lint = subprocess.run(["xmllint", "--noout", tmp.name], capture_output=True)
        assert lint.returncode == 0, (path, lint.stderr)
    root = ET.fromstring(block)
    fields = {}

    def add(name, value):
        fields.setdefault(name, []).append(value.hex())

    for name in ("uid", "mid", "clientip"):
        e = root.find(name)
        if e is not None:
            add(name, raw(e.text))
    e = root.find("subject")
    if e is not None:
        if e.get("pointer") is not None:
            headers = root.find("headers")
            text = content[int(headers.get("pointer")):][:int(headers.get("length"))]
            add("subject", text[int(e.get("pointer")):][:int(e.get("length"))])
        else:
            add("subject", raw(e.text))
    for e in root.findall("rcptto"):
        add("rcptto", raw(e.text))
    for e in root.findall("smtprcptto"):
        add("smtprcptto", raw(e.text))
        if e.get("error") is not None:
            add("error", raw(e.get("error")))
    for e in root.findall("meta"):
        add("meta", raw(e.get("name")) + b"=" + raw(e.get("value")))
    if content:
        message = email.message_from_bytes(content)
        assert message["From"] is not None, path
        assert not [d for d in message.defects], (path, message.defects)
    return fields


def ours(lines):
    out = {}
    for line in lines:
        path, name, value = line.split("\t")
        assert name != "unreadable", path
        out.setdefault(path, {}).setdefault(name, []).append(value)
    return out


def compare(helper_output, expected_files):
    our = ours([l for l in helper_output.splitlines() if l])
    assert sorted(our) == sorted(expected_files), (sorted(our), expected_files)
    for path, fields in our.items():
        theirs = read_spool(path)
        for name in set(fields) | set(theirs):
            mine = [v for v in fields.get(name, []) if v]
            other = [v for v in theirs.get(name, []) if v]
            if name in ("rcptto", "meta"):
                mine, other = sorted(mine), sorted(other)
            assert mine == other, (path, name, mine, other)


def main():
    helper = sys.argv[1]
    fixtures = sys.argv[2] if len(sys.argv) > 2 else None
    with tempfile.TemporaryDirectory() as folder:
        out = subprocess.run([helper, "write", folder], capture_output=True, check=True, text=True,
                             encoding="latin-1").stdout
        written = sorted(glob.glob(os.path.join(folder, "*.qvtl")))
        assert len(written) == 5, written
        compare(out, written)
    if fixtures:
        files = sorted(glob.glob(os.path.join(fixtures, "**", "*.qvtl"), recursive=True))
        assert files, fixtures
        out = subprocess.run([helper, "read"] + files, capture_output=True, check=True, text=True,
                             encoding="latin-1").stdout
        compare(out, files)
    print("spool files agree")


if __name__ == "__main__":
    main()
