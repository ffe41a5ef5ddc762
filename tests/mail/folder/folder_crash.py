"""Kills a driver of two mail folders at seeded moments and checks what a
reader finds afterwards: every acknowledged message byte for byte under its
uid with its flags, acknowledged expunges gone, no uid twice, moved
messages in exactly one folder once the move is acknowledged, and always
one whole folder with its acl.dat at the path.

usage: folder_crash.py FOLDER_TOOL [KILLS]
"""
import hashlib
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

TOOL = sys.argv[1]
KILLS = int(sys.argv[2]) if len(sys.argv) > 2 else 200
HERE = os.path.dirname(os.path.abspath(__file__))
READER = os.path.join(HERE, "folder_reader.py")
sys.path.insert(0, os.path.join(HERE, "..", "..", "testutil"))
from batch_requests import BatchHelper  # noqa: E402

# The reads after each kill go to one helper process; the driver that is
# killed is a process of its own each time.
DUMPER = BatchHelper(TOOL)


TEXTS = {}


def exact_text(size, seed):
    if (size, seed) not in TEXTS:
        TEXTS[(size, seed)] = make_text(size, seed)
    return TEXTS[(size, seed)]


def make_text(size, seed):
    head = "From: a@example.com\r\nTo: b@example.com\r\nSubject: message %d\r\nMessage-ID: <x%d@example.com>\r\n\r\n" % (
        seed,
        seed,
    )
    parts = [head.encode()]
    length = len(head)
    state = (seed * 2654435761 + 1) & 0xFFFFFFFF
    while length + 2 < size:
        line = min(size - length - 2, 76)
        chars = bytearray(line)
        for i in range(line):
            state = (state * 1103515245 + 12345) & 0xFFFFFFFF
            chars[i] = 33 + (state >> 16) % 90
        parts.append(bytes(chars) + b"\r\n")
        length += line + 2
    parts.append(b"\n" * (size - length))
    return b"".join(parts)


def read_folder(path, out):
    """Our code and the Python reader; both must agree. {uid: (flags, text)}"""
    os.makedirs(out, exist_ok=True)
    status, ours = DUMPER.call("dump", path, out)
    assert status == 0, "dump of %s exited with %d" % (path, status)
    theirs = subprocess.run(["/usr/bin/python3", READER, path], capture_output=True, timeout=300)
    assert theirs.returncode == 0, theirs.stderr
    folder = {}
    for line in ours.decode().splitlines():
        uid, flags, size, info = (int(x) for x in line.split())
        assert uid not in folder, "uid %d twice" % uid
        with open(os.path.join(out, "%d.eml" % uid), "rb") as f:
            folder[uid] = (flags, f.read())
    for line in theirs.stdout.decode().splitlines():
        uid, flags, size, info, digest = line.split()
        uid = int(uid)
        assert uid in folder, "reader has uid %d" % uid
        assert hashlib.sha256(folder[uid][1]).hexdigest() == digest, "uid %d differs" % uid
        assert int(flags) == folder[uid][0]
    assert len(theirs.stdout.decode().splitlines()) == len(folder)
    return folder


def check(root, log_path):
    a_path = os.path.join(root, "a")
    steps = open(log_path).read().splitlines()
    if "acl a" in steps:
        # One whole folder at the path, before any recovery runs.
        assert os.path.isdir(a_path), "no folder at the path"
        assert os.path.exists(os.path.join(a_path, "acl.dat")), "acl.dat lost"
    a = read_folder(a_path + "/", os.path.join(root, "out_a"))
    b = read_folder(os.path.join(root, "b") + "/", os.path.join(root, "out_b"))
    b_texts = set(text for _, text in b.values())
    added = {}
    maybe_gone = set()
    gone = set()
    seen = set()
    copied = set()
    moved = set()
    for step in steps:
        words = step.split()
        if words[0] == "add":
            added[int(words[1])] = (int(words[2]), int(words[3]))
        elif words[0] in ("try-expunge", "try-move"):
            maybe_gone.add(int(words[1]))
        elif words[0] == "expunged":
            gone.add(int(words[1]))
        elif words[0] == "copied":
            copied.add(int(words[1]))
        elif words[0] == "moved":
            moved.add(int(words[1]))
        elif words[0] == "seen":
            seen.add(int(words[1]))
    for uid, (serial, size) in added.items():
        text = exact_text(size, serial)
        if uid in gone or uid in moved:
            assert uid not in a, "uid %d expunged but present" % uid
        elif uid not in maybe_gone:
            assert uid in a, "acknowledged uid %d lost" % uid
        if uid in a:
            assert a[uid][1] == text, "uid %d: text differs" % uid
            if uid in seen:
                assert a[uid][0] & 1, "uid %d: seen flag lost" % uid
        if uid in copied:
            assert uid in a or text in b_texts, "moved uid %d in neither folder" % uid
        if uid in moved:
            assert text in b_texts, "moved uid %d not in the target" % uid
    for name in ("acompact", "abackup", "arepair", "bcompact", "bbackup", "brepair"):
        assert not os.path.exists(os.path.join(root, name)), "leftover " + name
    return len(a), len(b)


def main():
    chooser = random.Random(4711)
    parent = os.environ.get("FOLDER_CRASH_ROOT")
    # The driver runs in a folder of its own: a killed repair leaves its
    # spool under temp/ there.
    with tempfile.TemporaryDirectory(dir=parent) as root, tempfile.TemporaryDirectory(dir=parent) as work:
        log_path = os.path.join(root, "log")
        open(log_path, "w").close()
        for kill in range(KILLS):
            driver = subprocess.Popen([TOOL, "crash", root, log_path, str(kill + 1)], stdout=subprocess.DEVNULL,
                                      cwd=work)
            time.sleep(chooser.uniform(0.02, 0.5))
            driver.send_signal(signal.SIGKILL)
            driver.wait()
            try:
                check(root, log_path)
            except AssertionError as error:
                sys.exit("after kill %d: %s" % (kill + 1, error))
    DUMPER.close()
    print("ok")


if __name__ == "__main__":
    main()
