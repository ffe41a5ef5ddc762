"""Writes the deterministic 10 MB mbox-like file of message_parse_bench:
header shapes of the test_email messages with generated bodies, every third
message multipart with a base64 attachment.

usage: message_corpus.py OUT [--time]
With --time, Python's email package is timed on the file instead (JSON on
stdout): messages/s of message_from_bytes (compat32 and default policy) with a
walk and the header reads, and MB/s of as_bytes.
"""
import base64
import email
import email.policy
import glob
import json
import random
import sys
import time

DATA = "/usr/lib/python3.11/test/test_email/data"
TARGET = 10 * 1024 * 1024
WORDS = ("feed page story news item update link title summary reader mail "
         "server folder report daily weekly digest archive topic source").split()


def shapes():
    result = []
    for path in sorted(glob.glob(DATA + "/msg_*.txt")):
        with open(path, "rb") as f:
            text = f.read().replace(b"\r\n", b"\n")
        header = text.split(b"\n\n", 1)[0]
        lines = [l for l in header.split(b"\n") if not l.startswith(b"From ")]
        kept, skip = [], False
        for line in lines:
            if line[:1] in (b" ", b"\t"):
                if not skip:
                    kept.append(line)
                continue
            name = line.split(b":", 1)[0].lower()
            skip = name.startswith(b"content-") or name == b"mime-version"
            if not skip:
                kept.append(line)
        result.append(b"\r\n".join(kept))
    return result


def body(rng, size):
    out, length = [], 0
    while length < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 12)))
        out.append(line)
        length += len(line) + 2
    return ("\r\n".join(out) + "\r\n").encode()


def build(path):
    rng = random.Random(20031)
    forms = shapes()
    out, total, n = [], 0, 0
    while total < TARGET:
        header = forms[n % len(forms)]
        text = body(rng, rng.randint(2000, 20000))
        if n % 3 == 0:
            data = bytes(rng.getrandbits(8) for _ in range(rng.randint(5000, 40000)))
            encoded = base64.encodebytes(data).replace(b"\n", b"\r\n")
            boundary = b"=_part_%d" % n
            message = (header + b"\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary +
                       b"\"\r\n\r\n--" + boundary + b"\r\nContent-Type: text/plain\r\n\r\n" + text + b"--" +
                       boundary + b"\r\nContent-Type: application/octet-stream; name=\"a%d.bin\"\r\n" % n +
                       b"Content-Transfer-Encoding: base64\r\n\r\n" + encoded + b"--" + boundary + b"--\r\n")
        else:
            message = header + b"\r\nContent-Type: text/plain\r\n\r\n" + text
        entry = b"From bench@example.com Tue Jun 17 19:03:00 2003\r\n" + message
        out.append(entry)
        total += len(entry)
        n += 1
    with open(path, "wb") as f:
        f.write(b"".join(out))


def split(data):
    parts = data.split(b"\r\nFrom bench@example.com ")
    return [p.split(b"\r\n", 1)[1] if p.startswith(b"From ") or i > 0 else p for i, p in enumerate(parts)]


def timed(path):
    with open(path, "rb") as f:
        messages = [m.split(b"\r\n", 1)[1] if m.startswith(b"From ") else m for m in split(f.read())]
    result = {}
    for name, policy in (("compat32", email.policy.compat32), ("default", email.policy.default)):
        best = None
        for _ in range(3):
            start = time.perf_counter()
            for raw in messages:
                message = email.message_from_bytes(raw, policy=policy)
                for field in ("From", "To", "Cc", "Subject", "Date"):
                    str(message.get(field, ""))
                for _part in message.walk():
                    pass
            elapsed = time.perf_counter() - start
            best = elapsed if best is None else min(best, elapsed)
        result[name] = len(messages) / best
    parsed = [email.message_from_bytes(raw, policy=email.policy.compat32) for raw in messages]
    best = None
    for _ in range(3):
        start = time.perf_counter()
        size = sum(len(m.as_bytes()) for m in parsed)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    result["as_bytes_mb"] = size / best / 1e6
    result["messages"] = len(messages)
    print(json.dumps(result))


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[2] == "--time":
        timed(sys.argv[1])
    else:
        build(sys.argv[1])
