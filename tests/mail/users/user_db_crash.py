#!/usr/bin/python3
"""A creating open killed with SIGKILL during the import is made anew.

usage: user_db_crash.py <user_db_tool>

A child creates users.db over a record store of 5,000 users and is killed
during the import; the next open must create the file anew, and the dump
(time columns zeroed) must equal that of an uninterrupted run. The record
store's files stay untouched.
"""
import hashlib
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

USERS = 5000


def digest_store(folder):
    result = {}
    for name in sorted(os.listdir(folder)):
        if name.startswith("users.db"):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            result[name] = hashlib.sha256(f.read()).hexdigest()
    return result


def dump(folder, scratch):
    copy = os.path.join(scratch, "dump.db")
    shutil.copyfile(os.path.join(folder, "users.db"), copy)
    db = sqlite3.connect(copy)
    db.execute("UPDATE tabEA SET nEALastUsed=0")
    db.execute("UPDATE tabUEA SET nUEALastUsed=0")
    db.commit()
    db.close()
    out = subprocess.run(["sqlite3", copy, ".dump"], check=True, capture_output=True, text=True).stdout
    os.remove(copy)
    return out


def main():
    tool = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as root:
        reference = os.path.join(root, "reference")
        os.mkdir(reference)
        subprocess.run([tool, "makestore", reference, str(USERS)], check=True)
        started = time.time()
        subprocess.run([tool, "open", reference], check=True)
        duration = time.time() - started
        want = dump(reference, root)
        if want.count("INSERT INTO tabUsers") != USERS:
            failures.append("reference holds %d users" % want.count("INSERT INTO tabUsers"))

        kills = 0
        # Kill points spread over the creation, the last ones near its commit.
        fractions = [0.2, 0.6, 0.9, 0.97, 0.995]
        for attempt in range(8):
            if kills >= len(fractions):
                break
            folder = os.path.join(root, "run%d" % attempt)
            os.mkdir(folder)
            subprocess.run([tool, "makestore", folder, str(USERS)], check=True)
            before = digest_store(folder)
            child = subprocess.Popen([tool, "open", folder])
            path = os.path.join(folder, "users.db")
            deadline = time.time() + 60
            while not os.path.exists(path) and time.time() < deadline and child.poll() is None:
                time.sleep(0.005)
            time.sleep(duration * fractions[kills] * (0.9 if attempt >= len(fractions) else 1))
            if child.poll() is not None:
                # Finished before the kill: the next point comes earlier.
                fractions[kills] *= 0.8
                continue
            child.send_signal(signal.SIGKILL)
            child.wait()
            kills += 1
            print("run %d killed with users.db at %d bytes" % (attempt, os.path.getsize(path)))
            subprocess.run([tool, "open", folder], check=True)
            got = dump(folder, root)
            if got != want:
                failures.append("run %d: dump differs from the uninterrupted run" % attempt)
            if digest_store(folder) != before:
                failures.append("run %d: the record store changed" % attempt)
        if kills == 0:
            failures.append("no open was killed during the import")
    for failure in failures:
        print(failure)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
