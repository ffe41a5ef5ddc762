#!/usr/bin/python3
"""Kills a user store driver with SIGKILL at random moments and at points
inside the journal commit, then checks every user after each restart: a
change followed by a completed Flush reads back exactly, any other user
reads as at that flush or later (never torn), and the second reader agrees
with First/Next.

user_store_crash.py TOOL [RUNS]
"""
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import read_user_store  # noqa: E402


def main():
    tool = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    rng = random.Random(43)
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, 'changes.log')
        open(log, 'w').close()
        read_at = 0
        committed = {}
        failures = 0
        for run in range(runs):
            env = dict(os.environ)
            point = rng.choice([None, None, 'journal', 'journaled', 'apply', 'applied'])
            if point:
                env['CRASH_POINT'] = point
                env['CRASH_AFTER'] = str(rng.randint(1, 12 if point == 'apply' else 3))
            if run == 0:
                # First a flush cut inside the in-place writes of a root split.
                point = 'apply-last'
                child = subprocess.Popen([tool, 'splitcrash', folder, log])
            else:
                child = subprocess.Popen([tool, 'crash', folder, str(run + 1), log, '20'], env=env)
            try:
                child.wait(timeout=600 if run == 0 else rng.uniform(0.05, 0.6))
            except subprocess.TimeoutExpired:
                child.send_signal(signal.SIGKILL)
                child.wait()
            if child.returncode != -signal.SIGKILL:
                print('run %d: the driver ended with %d' % (run, child.returncode))
                return 1
            with open(log, encoding='latin-1') as f:
                f.seek(read_at)
                lines = f.read().split('\n')
            # A line cut by the kill is not a change.
            lines, rest = lines[:-1], lines[-1]
            read_at = os.path.getsize(log) - len(rest.encode('latin-1'))
            pending = {}
            for line in lines:
                if line == 'F':
                    for key, texts in pending.items():
                        committed[key] = texts[-1]
                    pending = {}
                elif line.startswith('C '):
                    _, key, text = line.split(' ', 2)
                    pending.setdefault(key, []).append(text)
            # Our code opens first: it replays a journal the kill left.
            dump = subprocess.run([tool, 'dump', folder], capture_output=True, text=True, encoding='latin-1')
            mine = dict(line.split('\t', 1) for line in dump.stdout.splitlines())
            actual = read_user_store.users(folder, active_only=False)
            for key in set(committed) | set(pending) | set(actual):
                allowed = {committed.get(key)} | set(pending.get(key, []))
                if actual.get(key) not in allowed:
                    print('run %d (%s): %s reads %r, allowed %d states' %
                          (run, point, key, (actual.get(key) or '')[-40:], len(allowed)))
                    print('   allowed: %r' % [(a or '')[-40:] for a in allowed])
                    failures += 1
            committed = dict(actual)
            theirs = read_user_store.users(folder)
            if dump.returncode != 0 or mine != theirs:
                print('run %d: First/Next lists %d users, the reader %d' % (run, len(mine), len(theirs)))
                failures += 1
            if failures:
                break
        print('runs: %d, users: %d, failures: %d' % (run + 1, len(committed), failures))
        return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
