"""Kills a loop of count-index appends (and every 50th round a rewrite) with
SIGKILL at seeded moments. The file, read with a one-byte XOR here, holds
only whole "key:count;" entries (a cut tail is what the loader drops), the
index reloads, and no count ever goes back.

Usage: count_index_crash.py <processor_tool>
"""
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ENTRY = re.compile(rb"^user\d+@example\.org:\d+$")
HEADER = b"ENCRYPTED.V001.03"


def read_plain(path):
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(HEADER):
        sys.exit("no type-3 header: %r" % data[:20])
    return bytes(c ^ 0x6B for c in data[len(HEADER):])


def main():
    tool = sys.argv[1]
    rng = random.Random(77)
    root = tempfile.mkdtemp(prefix="count-index-crash-")
    previous = {}
    path = os.path.join(root, "counts.dat")
    try:
        for kill in range(30):
            child = subprocess.Popen([tool, root, "append"])
            if kill == 0:
                # On a loaded machine the tool may take longer to start than
                # any kill moment: let the first round save once.
                deadline = time.monotonic() + 60
                while not os.path.exists(path) and time.monotonic() < deadline:
                    time.sleep(0.01)
            time.sleep(rng.uniform(0.02, 0.25))
            child.send_signal(signal.SIGKILL)
            child.wait()
            if not os.path.exists(path):
                continue
            plain = read_plain(path)
            whole = plain[: plain.rfind(b";") + 1]
            for entry in whole.split(b";")[:-1]:
                if not ENTRY.match(entry):
                    sys.exit("kill %d: a broken entry %r" % (kill, entry[:80]))
            out = subprocess.run([tool, root, "counts"], check=True, capture_output=True, text=True).stdout
            counts = {}
            for line in out.splitlines():
                key, count = line.split()
                counts[key] = int(count)
            for key, count in previous.items():
                if counts.get(key, 0) < count:
                    sys.exit("kill %d: %s went back from %d to %d" % (kill, key, count, counts.get(key, 0)))
            previous = counts
        if not previous:
            sys.exit("nothing was ever saved")
        print("ok: %d keys, largest count %d" % (len(previous), max(previous.values())))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
