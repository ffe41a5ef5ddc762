"""Runs mail_text_bench and times the second implementations on the same bytes.

Usage: mail_text_bench.py <mail_text_bench binary>
Writes a 50 MB base64 attachment, about 20 MB of RTF (pandoc's RTF of the
project's README, its body repeated) and 10 MB of mail text, then prints MB/s
of ours and of `base64 -d -i` (CR LF lines), `unrtf --text` and a Python Counter over
re.split with the same delimiters, and each ratio (ours / theirs).
"""
import base64
import collections
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DELIMITERS = b" \r\n\t.?!\"'`$;:,(){}[]<>%^*+=@~#/|\\\x92\xa3\x80\xac\xa0"


def best(runs, action):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return min(times)


def make_inputs(folder):
    rng = random.Random(1)
    blob = rng.randbytes(37 * 1000 * 1000)
    open(os.path.join(folder, "attachment.b64"), "wb").write(base64.encodebytes(blob).replace(b"\n", b"\r\n"))
    rtf = subprocess.run(["pandoc", "-s", "-t", "rtf", os.path.join(ROOT, "README.md")], check=True,
                         capture_output=True).stdout
    head_end = rtf.index(b"{\\pard")
    head, body = rtf[:head_end], rtf[head_end:rtf.rindex(b"}")]
    copies = 20 * 1000 * 1000 // len(body) + 1
    open(os.path.join(folder, "document.rtf"), "wb").write(head + body * copies + b"}\n")
    words = [w.strip() for w in open("/usr/share/dict/words", encoding="latin-1") if w.strip().isalpha()]
    text = []
    size = 0
    while size < 10 * 1000 * 1000:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(4, 14)))
        line += rng.choice([".", ",", "!", "?", ":", " (see http://example.test/a)", " $40", " 15%"]) + "\r\n"
        text.append(line)
        size += len(line)
    open(os.path.join(folder, "mail.txt"), "wb").write("".join(text).encode("latin-1"))


def decode_with_tool(source, folder):
    with open(os.path.join(folder, "plain.bin"), "wb") as out:
        subprocess.run(["base64", "-d", "-i", source], stdout=out, check=True)
        out.flush()
        os.fsync(out.fileno())


def python_counter(data):
    pattern = re.compile(b"[" + re.escape(DELIMITERS) + b"]+")
    return collections.Counter(w.lower() for w in pattern.split(data) if len(w) > 2)


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        make_inputs(tmp)
        env = dict(os.environ, VIRELOFT_MAIL_TEXT_BENCH_DIR=tmp)
        out = subprocess.run([binary, "--benchmark_format=json"], env=env, check=True, capture_output=True).stdout
        ours = {b["name"].split("/")[0]: b["bytes_per_second"] / 1e6 for b in json.loads(out)["benchmarks"]}
        sizes = {name: os.path.getsize(os.path.join(tmp, name)) for name in ("attachment.b64", "document.rtf", "mail.txt")}
        b64 = os.path.join(tmp, "attachment.b64")
        rtf = os.path.join(tmp, "document.rtf")
        mail = open(os.path.join(tmp, "mail.txt"), "rb").read()
        theirs = {
            "BM_DecodeBodyToFile": sizes["attachment.b64"] / 1e6 / best(3, lambda: decode_with_tool(b64, tmp)),
            "BM_RtfToText": sizes["document.rtf"] / 1e6 / best(2, lambda: subprocess.run(
                ["unrtf", "--text", rtf], check=True, capture_output=True)),
            "BM_Tokenize": sizes["mail.txt"] / 1e6 / best(2, lambda: python_counter(mail)),
        }
        names = {"BM_DecodeBodyToFile": "base64 -d", "BM_RtfToText": "unrtf --text",
                 "BM_Tokenize": "Python Counter(re.split)"}
        for name, mbps in ours.items():
            print(f"{name}: ours {mbps:.1f} MB/s, {names[name]} {theirs[name]:.1f} MB/s, "
                  f"ratio {mbps / theirs[name]:.2f}")


if __name__ == "__main__":
    main()
