"""Kills an e-mail processor driver with SIGKILL at seeded moments while it
moves 300 e-mails from the source store through the processing store to the
done store. After every kill each uid is in exactly one of the three stores;
the restarted driver ends with all of them in the done store, once each.

Usage: processor_crash.py <processor_tool>
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

COUNT = 300
KILLS = 100
FOLDERS = {"emailsource": "Source_", "emailprocessing": "Processing_", "emaildone": "Done_"}


def uids_by_store(root):
    found = {}
    for folder, prefix in FOLDERS.items():
        names = []
        path = os.path.join(root, folder)
        if os.path.isdir(path):
            for name in os.listdir(path):
                if name.endswith(".qvtl") and name.startswith(prefix):
                    names.append(name[len(prefix):-len(".qvtl")])
        found[folder] = names
    return found


def check(root, uids, context):
    found = uids_by_store(root)
    seen = {}
    for folder, names in found.items():
        for uid in names:
            seen.setdefault(uid, []).append(folder)
    missing = uids - set(seen)
    twice = {u: f for u, f in seen.items() if len(f) > 1}
    strange = set(seen) - uids
    if missing or twice or strange:
        sys.exit("%s: missing %s, in two stores %s, unknown %s" % (context, sorted(missing)[:5], twice, strange))
    return found


def main():
    tool = sys.argv[1]
    rng = random.Random(4242)
    root = tempfile.mkdtemp(prefix="processor-crash-")
    try:
        out = subprocess.run([tool, root, "fill", str(COUNT)], check=True, capture_output=True, text=True).stdout
        uids = set(out.split())
        if len(uids) != COUNT:
            sys.exit("fill made %d uids" % len(uids))
        check(root, uids, "after fill")
        for kill in range(KILLS):
            child = subprocess.Popen([tool, root, "run", "400"], stdout=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.0, 0.15))
            child.send_signal(signal.SIGKILL)
            child.wait()
            found = check(root, uids, "after kill %d" % kill)
            if kill % 20 == 0:
                print("kill %d: %s" % (kill, {f: len(n) for f, n in found.items()}))
        done = subprocess.run([tool, root, "run", "0"], capture_output=True, text=True, timeout=600)
        if done.returncode != 0 or "done" not in done.stdout:
            sys.exit("the final run failed: %s" % done.stderr[-2000:])
        found = check(root, uids, "at the end")
        if sorted(found["emaildone"]) != sorted(uids):
            sys.exit("not every e-mail reached the done store: %d of %d" % (len(found["emaildone"]), COUNT))
        print("ok: %d kills, %d e-mails in the done store" % (KILLS, COUNT))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
