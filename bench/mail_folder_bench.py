"""Runs mail_folder_bench on tmpfs (/dev/shm: syncs cost nothing, so the
code is compared) and on the build disk, and times Python's mailbox.Maildir
add and get_bytes on the same messages in the same places.

Usage: mail_folder_bench.py <mail_folder_bench binary> [COUNT]
Prints appends/s (flush per message and per 100), read MB/s and flag
changes/s, compression on and off, and our ratio to Maildir.
"""
import json
import mailbox
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def corpus(path):
    out = []
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at < len(data):
        (length,) = struct.unpack_from("<I", data, at)
        out.append(data[at + 4 : at + 4 + length])
        at += 4 + length
    return out


def maildir(place, messages):
    root = tempfile.mkdtemp(dir=place)
    try:
        box = mailbox.Maildir(os.path.join(root, "box"), create=True)
        start = time.perf_counter()
        keys = [box.add(m) for m in messages]
        added = time.perf_counter() - start
        start = time.perf_counter()
        total = sum(len(box.get_bytes(k)) for k in keys)
        read = time.perf_counter() - start
        return len(messages) / added, total / read / 1e6
    finally:
        shutil.rmtree(root)


def main():
    binary = sys.argv[1]
    count = sys.argv[2] if len(sys.argv) > 2 else "5000"
    places = {"tmpfs": "/dev/shm", "disk": HERE}
    for label, place in places.items():
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "corpus")
            env = dict(os.environ, VIRELOFT_FOLDER_BENCH_DIR=place, VIRELOFT_FOLDER_BENCH_COUNT=count,
                       VIRELOFT_FOLDER_BENCH_CORPUS=path)
            out = subprocess.run([binary, "--benchmark_format=json"], env=env, check=True,
                                 capture_output=True).stdout
            messages = corpus(path)
        rates = {}
        for b in json.loads(out)["benchmarks"]:
            rates[b["name"]] = b
        adds, read = maildir(place, messages)
        print("== %s, %d messages, %.1f MB" % (label, len(messages), sum(map(len, messages)) / 1e6))
        for name, b in rates.items():
            if name.startswith("BM_Append"):
                ours = b["items_per_second"]
                print("%-34s %10.0f appends/s  ratio to Maildir add %.2f" % (name, ours, ours / adds))
            elif name.startswith("BM_Read"):
                ours = b["bytes_per_second"] / 1e6
                print("%-34s %10.1f MB/s       ratio to Maildir get_bytes %.2f" % (name, ours, ours / read))
            else:
                print("%-34s %10.0f changes/s" % (name, b["items_per_second"]))
        print("%-34s %10.0f appends/s" % ("Maildir add", adds))
        print("%-34s %10.1f MB/s" % ("Maildir get_bytes", read))


if __name__ == "__main__":
    main()
