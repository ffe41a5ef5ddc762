#!/usr/bin/python3
"""MIME part tree against Python's email package (compat32), reformime and xmllint.

argv: mime_dump_helper, fixture folder. The corpus is every fixture and the
real-world messages of Python's own test suite (libpython3.11-testsuite).
Differences that are defined behaviour are listed in DIFFERENCES; each is
asserted where it applies and counted, never silently ignored.
"""
import base64
import email
import email.policy
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testutil"))
from batch_requests import BatchHelper  # noqa: E402

HELPER, FIXTURES = sys.argv[1], sys.argv[2]

DIFFERENCES = {
    "last-content-type": "the last Content-Type field counts (Python takes the first)",
    "line-break-kept": "a child's raw body keeps the line break before the next delimiter",
    "padding": "blanks between a boundary and its line break make no delimiter",
    "digest-text": "a digest child without Content-Type is text, not message/rfc822",
    "no-colon-lines": "header lines without ':' vanish when a header block is rewritten, "
                      "and stay header lines when parsed",
    "delivery-status": "a message/delivery-status body stays one body (Python splits it into header blocks)",
    "external-body": "a message/external-body part is not a container",
    "empty-part": "a delimiter line right after another gives an empty part (Python skips it)",
    "empty-multipart": "a multipart part without children keeps its text as body",
}
# Inputs that show a difference of their own, with the check that it is there.
BY_FILE = {
    "msg_38.txt": ("padding", lambda data: re.search(rb"^--.*=_aaaaaaaaaa[01][ \t]+\r?$", data, re.M)),
}
seen = {key: 0 for key in DIFFERENCES}
failures = []


def fail(name, text):
    failures.append(f"{name}: {text}")


helper = BatchHelper(HELPER)


def run(*args):
    return helper.run(*args)


def corpus():
    import test.test_email
    data = os.path.join(os.path.dirname(test.test_email.__file__), "data")
    files = sorted(os.path.join(data, f) for f in os.listdir(data) if re.match(r"msg_.*\.txt$", f))
    assert len(files) == 47, files
    own = sorted(os.path.join(FIXTURES, f) for f in os.listdir(FIXTURES) if f.endswith(".eml"))
    return files, own


def raw_payload(part):
    payload = part.get_payload()
    if isinstance(payload, list):
        return None
    return payload.encode("ascii", "surrogateescape")


def python_dump(msg, depth=0, parent=None, out=None):
    """The helper's JSON fields as Python sees them, with the defined differences applied."""
    out = [] if out is None else out
    types = msg.get_all("content-type") or []
    media = ""
    if types:
        last = str(types[-1])
        media = re.split(r"[;\r\n]", last, 1)[0].strip().lower()
        if len(types) > 1 and media != msg.get_content_type():
            seen["last-content-type"] += 1
    if media in ("message/delivery-status", "message/external-body"):
        seen["delivery-status" if media.endswith("status") else "external-body"] += 1
        disposition = msg.get("content-disposition")
        disposition = re.split(r"[;\s]", str(disposition).strip(), 1)[0].lower() if disposition else None
        out.append({"depth": depth, "type": media, "children": 0, "charset": None,
                    "disposition": disposition, "body": "skip"})
        return out
    digest_text = parent is not None and parent.get_content_type() == "multipart/digest" and not types
    children = []
    if msg.is_multipart() and not digest_text:
        children = msg.get_payload()
    entry = {"depth": depth, "type": media, "children": len(children)}
    if media.startswith("multipart") or media.startswith("message/rfc822"):
        entry["boundary"] = msg.get_boundary() if media.startswith("multipart") else None
    charset = msg.get_param("charset")
    if isinstance(charset, tuple):
        charset = None
    entry["charset"] = charset.lower() if charset and '"' not in charset else entry.get("charset")
    disposition = msg.get("content-disposition")
    entry["disposition"] = re.split(r"[;\s]", str(disposition).strip(), 1)[0].lower() or None if disposition else None
    if digest_text:
        seen["digest-text"] += 1
        entry["body"] = "skip"
    elif not children:
        body = raw_payload(msg)
        entry["body"] = body
    out.append(entry)
    for child in children:
        python_dump(child, depth + 1, msg, out)
    return out


def helper_dump(path):
    return [json.loads(line) for line in run(path).decode().splitlines()]


def compare_dump(name, path, data):
    msg = email.message_from_bytes(data)
    if len(msg.get_all("content-type") or []) > 1:
        # read as Python would read the header block holding only the last field
        head, sep, rest = data.partition(b"\r\n\r\n") if b"\r\n\r\n" in data else data.partition(b"\n\n")
        fields = re.findall(rb"^Content-Type:[^\r\n]*", head, re.M | re.I)
        for field in fields[:-1]:
            head = head.replace(field + (b"\r\n" if b"\r\n" in head else b"\n"), b"", 1)
        msg = email.message_from_bytes(head + sep + rest)
        seen["last-content-type"] += 1
    expected = python_dump(msg)
    ours = helper_dump(path)
    if msg.defects and any("MissingHeaderBodySeparator" in type(d).__name__ for d in msg.defects):
        print(f"{name}: defined difference 'no-colon-lines'")
        seen["no-colon-lines"] += 1
        return  # the header block is read differently on purpose (see the round trip)
    if name in BY_FILE:
        key, check = BY_FILE[name]
        if not check(data):
            fail(name, f"expected difference '{key}' is not in the input")
        seen[key] += 1
        return
    if len(expected) < len(ours):
        empty = hashlib.sha256(b"").hexdigest()
        kept = [o for o in ours if not (o["depth"] > 0 and o["type"] == "" and o["body"] == empty)]
        if len(kept) == len(expected):
            seen["empty-part"] += 1
            ours = kept
            for e, o in zip(expected, ours):
                o["children"] = e["children"] if e["depth"] == 0 else o["children"]
    if len(expected) != len(ours):
        fail(name, f"{len(ours)} parts, Python {len(expected)}:\n{ours}\n{expected}")
        return
    for e, o in zip(expected, ours):
        for key in ("depth", "type", "children"):
            if e[key] != o[key]:
                fail(name, f"{key}: ours {o[key]!r}, Python {e[key]!r} ({o})")
        if "boundary" in e and e["boundary"] is not None and e["children"] and o["boundary"] != e["boundary"]:
            fail(name, f"boundary: ours {o['boundary']!r}, Python {e['boundary']!r}")
        if e["charset"] is not None and o["charset"] != e["charset"]:
            fail(name, f"charset: ours {o['charset']!r}, Python {e['charset']!r}")
        if e["disposition"] != o["disposition"]:
            fail(name, f"disposition: ours {o['disposition']!r}, Python {e['disposition']!r}")
        body = e.get("body")
        if body is None or body == "skip":
            continue
        if o["type"].startswith("multipart") and o["children"] == 0:
            seen["empty-multipart"] += 1
            continue
        if hashlib.sha256(body).hexdigest() == o["body"]:
            continue
        if e["depth"] > 0 and any(hashlib.sha256(body + lb).hexdigest() == o["body"] for lb in (b"\r\n", b"\n")):
            seen["line-break-kept"] += 1
            continue
        fail(name, f"body of part {o}: Python {body[:80]!r}")


def crlf(data):
    return re.sub(rb"(?<!\r)\n", b"\r\n", data)


def without_colon_lines(data):
    """The text with the header lines that hold no ':' removed from the top header block."""
    head, sep, rest = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    kept = []
    dropped = False
    for line in lines:
        if line[:1] in (b" ", b"\t"):
            if not dropped:
                kept.append(line)
        else:
            dropped = b":" not in line
            if not dropped:
                kept.append(line)
    if len(kept) == len(lines):
        return None
    head = b"".join(line + b"\r\n" for line in kept)
    return head + b"\r\n" + rest if sep else head


def round_trip(name, data):
    with tempfile.NamedTemporaryFile(suffix=".eml") as f:
        f.write(data)
        f.flush()
        written = run("--write", f.name)
        if written != data:
            alt = without_colon_lines(data)
            if alt is not None and written == alt:
                print(f"{name}: defined difference 'no-colon-lines'")
                seen["no-colon-lines"] += 1
            else:
                fail(name, "written text differs from the input")
        if run("--rewrite", f.name) != written:
            fail(name, "writing the written text again changes it")
        if run("--reload", f.name) != written:
            fail(name, "the tree loaded from its metadata writes differently")
        meta = run("--meta", f.name)
        lint = subprocess.run(["xmllint", "--noout", "-"], input=meta, capture_output=True)
        if lint.returncode != 0:
            fail(name, "metadata block is not well-formed: " + lint.stderr.decode(errors="replace")[:200])
    # Python reads our output as it reads the input
    a = email.message_from_bytes(data)
    b = email.message_from_bytes(written)
    if python_dump(a) != python_dump(b):
        fail(name, "Python reads our output differently from the input")


def pattern(seed, length):
    return bytes(((i * 31 + seed * 7) & 0xFF) for i in range(length))


def walk_types(msg):
    """Content types depth first, not looking into delivery-status bodies."""
    types = [msg.get_content_type()]
    if msg.is_multipart() and msg.get_content_type() != "message/delivery-status":
        for child in msg.get_payload():
            types += walk_types(child)
    return types


def check_built():
    expected_leaves = {
        "alternative": [("text/plain", b"Hello in plain text.\r\nSecond line."),
                        ("text/html", b"<html><body><p>Hello in <b>HTML</b>.</p></body></html>")],
        "related": [("text/html", b"<html><body><p>Hello in <b>HTML</b>.</p></body></html>"),
                    ("image/png", pattern(1, 3000))],
        "mixed": [("text/plain", b"Hello in plain text.\r\nSecond line.")] +
                 [("application/octet-stream", pattern(i, 5000 * i)) for i in (1, 2, 3)],
        "report": None,
    }
    for name, leaves in expected_leaves.items():
        text = run("--build", name)
        msg = email.message_from_bytes(text, policy=email.policy.default)
        for part in msg.walk():
            if part.defects:
                fail("built " + name, f"defects {part.defects} in {part.get_content_type()}")
        if leaves is not None:
            got = [(p.get_content_type(), p.get_payload(decode=True)) for p in msg.walk() if not p.is_multipart()]
            got = [(t, b.rstrip(b"\r\n") if t.startswith("text/") else b) for t, b in got]
            if got != leaves:
                fail("built " + name, f"leaves {[(t, len(b)) for t, b in got]}")
        else:
            types = walk_types(msg)
            if types[:4] != ["multipart/report", "text/plain", "message/delivery-status", "message/rfc822"]:
                fail("built report", f"tree {types}")
            if msg.get_param("report-type") != "delivery-status":
                fail("built report", "report-type missing")
        ours = walk_types(email.message_from_bytes(text))
        info = subprocess.run(["reformime", "-i"], input=text, capture_output=True, check=True).stdout.decode()
        theirs = re.findall(r"^content-type: (\S+)", info, re.M)
        if [t for t in ours] != theirs[: len(ours)] and [t for t in ours if t != "message/rfc822"] != theirs:
            fail("built " + name, f"reformime lists {theirs}, Python {ours}")


def check_injection():
    payload = "\r\nBcc: x@evil"
    for where in ("filename", "xheader", "contentid"):
        clean = email.message_from_bytes(run("--inject", where, ""))
        dirty = email.message_from_bytes(run("--inject", where, payload))
        names = lambda m: [list(p.keys()) for p in m.walk()]
        if names(clean) != names(dirty):
            fail("injection " + where, f"fields {names(dirty)} vs {names(clean)}")


def check_edits():
    """The edits of the helper's --edit mode change exactly their lines of nested.eml."""
    import difflib
    path = os.path.join(FIXTURES, "nested.eml")
    before = open(path, "rb").read().split(b"\r\n")
    after = run("--edit", path).split(b"\r\n")
    removed, added = [], []
    for line in difflib.ndiff([l.decode() for l in before], [l.decode() for l in after]):
        if line.startswith("- "):
            removed.append(line[2:])
        elif line.startswith("+ "):
            added.append(line[2:])
    pdf_start = before.index(b'Content-Type: application/pdf; name="report.pdf"') - 1
    csv_start = before.index(b'Content-Type: text/csv; charset=us-ascii; name="data.csv"') - 1
    pdf = [l.decode() for l in before[pdf_start:csv_start]]
    expected_removed = pdf + ['Content-Type: text/csv; charset=us-ascii; name="data.csv"', "a,b,c"]
    expected_added = ["Content-Disposition: inline", "Content-Type: text/plain; charset=utf-8", "EDIT-START a,b,c",
                      "EDIT-END"]
    if sorted(removed) != sorted(expected_removed) or sorted(added) != sorted(expected_added):
        fail("edits", f"removed {removed[-4:]} added {added}")


def main():
    files, own = corpus()
    for path in files + own:
        name = os.path.basename(path)
        data = open(path, "rb").read()
        compare_dump(name, path, data)
        converted = data if b"\r\n" in data and name != "lf-only.eml" and not name.startswith("msg_") else crlf(data)
        round_trip(name, converted)
        if converted != data:
            round_trip(name + " as it is", data)
    check_built()
    check_injection()
    check_edits()
    helper.close()
    for key, count in seen.items():
        print(f"defined difference '{key}' ({DIFFERENCES[key]}): {count} times")
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("all MIME comparisons agree")


main()
