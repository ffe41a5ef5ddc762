#!/usr/bin/python3
"""Decoded bodies, file names and best text against Python's email package.

argv: mime_text_helper, fixture folder. The corpus is the real-world messages
of Python's test suite (libpython3.11-testsuite) and our own fixtures. Every
leaf part's decoded body must equal get_payload(decode=True); decoded file
names must equal email.header.decode_header of the same raw name; raw names
must equal get_filename(). Defined differences are listed in DIFFERENCES,
checked where they apply and counted.
"""
import base64
import email
import email.header
import os
import random
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testutil"))
from batch_requests import BatchHelper  # noqa: E402

HELPER, FIXTURES = BatchHelper(sys.argv[1]), sys.argv[2]

DIFFERENCES = {
    "line-break-kept": "a child's body keeps the line break before the next delimiter",
    "tree-shape": "the part trees differ (the tree differential lists why); bodies are not paired",
    "rfc2231": "RFC 2231 parameters (name*=) are not decoded; the raw name is the parameter text",
    "type-name-first": "the Content-Type name wins over the Content-Disposition filename",
    "latin1-names": "decoded names are ISO-8859-1; a character outside it is not compared",
    "delivery-status": "a message/delivery-status body is one leaf (Python splits it into header blocks)",
    "digest-text": "a digest child without Content-Type is text, not message/rfc822",
    "external-body": "a message/external-body part is not a container",
    "empty-multipart": "a multipart part without children keeps its text as body",
    "partial-base64": "an incomplete last base64 group is dropped (Python pads it)",
    "no-colon-lines": "lines without ':' at the top stay header lines (Python starts the body there)",
    "last-content-type": "the last Content-Type field counts (Python takes the first)",
}


def header_has_bare_line(data):
    head = re.split(rb"\r?\n\r?\n", data, maxsplit=1)[0]
    return any(line and line[:1] not in b" \t" and b":" not in line for line in head.splitlines())


def defined_difference(media, body, payload, part, message, data):
    """The defined difference that explains body != payload, or None."""
    if body.rstrip(b"\r\n") == payload.rstrip(b"\r\n") or \
            body.replace(b"\r\n", b"\n").rstrip(b"\n") == payload.replace(b"\r\n", b"\n").rstrip(b"\n"):
        return "line-break-kept"
    if media == "" and payload.strip() and payload.strip() in body:
        return "digest-text"
    if media == "message/external-body":
        return "external-body"
    if media.startswith("multipart/"):
        return "empty-multipart"
    if part.get("content-transfer-encoding", "").lower() == "base64" and payload.startswith(body) and \
            len(re.sub(rb"[^A-Za-z0-9+/]", b"", part.get_payload().encode("latin-1"))) % 4 != 0:
        return "partial-base64"
    if len(message.get_all("content-type") or []) > 1:
        return "last-content-type"
    if header_has_bare_line(data):
        return "no-colon-lines"
    return None
seen = {key: 0 for key in DIFFERENCES}
failures = []


def run(*args):
    return HELPER.run(*args)


def b64(field):
    return b"" if field == b"-" else base64.b64decode(field)


def our_leaves(path):
    leaves = []
    for line in run("--leaves", path).splitlines():
        media, body, raw, name = line.split(b" ")
        leaves.append((b64(media).decode("latin-1"), b64(body), b64(raw), b64(name)))
    return leaves


def their_leaves(message):
    out = []
    if message.get_content_type() == "message/delivery-status":
        out.append(message)
    elif message.is_multipart():
        for sub in message.get_payload():
            out.extend(their_leaves(sub))
    else:
        out.append(message)
    return out


def python_decoded_name(raw):
    text = ""
    for chunk, charset in email.header.decode_header(raw):
        if isinstance(chunk, bytes):
            chunk = chunk.decode(charset or "latin-1", errors="replace")
        text += chunk
    return text


def compare_file(path):
    name = os.path.basename(path)
    data = open(path, "rb").read()
    ours = our_leaves(path)
    message = email.message_from_bytes(data)
    theirs = their_leaves(message)
    for media, _, raw, decoded in ours:
        # decoding of the raw name: compared with decode_header of the same text
        if raw:
            want = python_decoded_name(raw.decode("latin-1"))
            try:
                want_bytes = want.encode("latin-1")
            except UnicodeEncodeError:
                seen["latin1-names"] += 1
                continue
            if "=?" not in raw.decode("latin-1"):
                want_bytes = raw
            if decoded != want_bytes:
                failures.append(f"{name}: decoded name {decoded!r} != {want_bytes!r}")
    if len(ours) != len(theirs):
        seen["tree-shape"] += 1
        return
    for index, ((media, body, raw, _), part) in enumerate(zip(ours, theirs)):
        where = f"{name} leaf {index} ({media})"
        if part.get_content_type() == "message/delivery-status":
            seen["delivery-status"] += 1
            continue
        payload = part.get_payload(decode=True) or b""
        if body != payload:
            key = defined_difference(media, body, payload, part, message, data)
            if key is None:
                failures.append(f"{where}: body differs ({len(body)} against {len(payload)} bytes)")
            else:
                seen[key] += 1
        filename = part.get_filename()
        if filename is None or media.startswith("message/"):
            continue
        raw_text = raw.decode("latin-1")
        if any(k.endswith("*") or "*" in k for k, _ in part.get_params(header="content-disposition") or []) or \
                any("*" in k for k, _ in part.get_params() or []):
            seen["rfc2231"] += 1
            continue
        if raw_text == filename:
            continue
        type_name = part.get_param("name")
        if type_name is not None and part.get_param("filename", header="content-disposition") is not None:
            seen["type-name-first"] += 1
            continue
        if raw_text.strip('"') == filename or python_decoded_name(raw_text) == filename:
            continue
        failures.append(f"{where}: name {raw_text!r} != {filename!r}")


def best_text_checks(folder):
    # a 500 KB base64 text body: its pieces end inside base64 quanta
    rng = random.Random(4)
    text = "".join(rng.choice("abcdefghij klmnop\r\n") for _ in range(500 * 1000)).encode()
    encoded = base64.encodebytes(text).replace(b"\n", b"\r\n")
    big = b"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" + encoded
    # a soft break on the 131,072-byte piece boundary
    qp = b"Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    qp += b"q" * (131072 - len(qp) + 60) + b"=\r\nrest=41=\r\n=42\r\n"
    for label, message in (("base64", big), ("soft-break", qp)):
        path = os.path.join(folder, label + ".eml")
        open(path, "wb").write(message)
        want = email.message_from_bytes(message).get_payload(decode=True)
        got = run("--best", path)
        if got != want:
            failures.append(f"best text of the {label} body differs ({len(got)} against {len(want)} bytes)")
    # a 1 MB random attachment written to a file
    blob = rng.randbytes(1000 * 1000)
    lines = base64.encodebytes(blob).replace(b"\n", b"\r\n")
    path = os.path.join(folder, "blob.eml")
    open(path, "wb").write(b"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                           lines)
    out = os.path.join(folder, "blob.bin")
    run("--tofile", path, out)
    if open(out, "rb").read() != blob:
        failures.append("the decoded file differs from the original")


def main():
    import test.test_email
    data = os.path.join(os.path.dirname(test.test_email.__file__), "data")
    files = sorted(os.path.join(data, f) for f in os.listdir(data) if re.match(r"msg_.*\.txt$", f))
    assert len(files) == 47, files
    files += sorted(os.path.join(FIXTURES, f) for f in os.listdir(FIXTURES) if f.endswith(".eml"))
    for path in files:
        compare_file(path)
    with tempfile.TemporaryDirectory() as folder:
        best_text_checks(folder)
    HELPER.close()
    for key, count in seen.items():
        print(f"difference {key}: {count} ({DIFFERENCES[key]})")
    for failure in failures:
        print("FAIL", failure)
    print(f"{len(files)} messages")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
