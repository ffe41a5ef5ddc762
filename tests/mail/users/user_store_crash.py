#!/usr/bin/python3
"""Kills a user store driver with SIGKILL at random moments and at points
inside the journal commit, then checks every user after each restart: a
change followed by a completed Flush reads back exactly, any other user
reads as at that flush or later (never torn), and the second reader agrees
with First/Next.

A driver is killed after a random number of logged changes rather than after
a random time, so that a slow or loaded machine still kills it inside its
work and not before it has made any change.

user_store_crash.py TOOL [RUNS] [--cut RUN]
  --cut RUN: after the kill of run RUN the log ends in a line cut short, as a
  kill inside the driver's write leaves it
"""
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'testutil'))
import read_user_store  # noqa: E402
from batch_requests import BatchHelper  # noqa: E402


def kill_after_lines(child, log, start, lines, then):
    """Kills the child once the log holds the given number of new lines past
    start (and then seconds more), or at once when it ended by itself."""
    deadline = time.monotonic() + 600
    while child.poll() is None:
        with open(log, 'rb') as f:
            f.seek(start)
            if f.read().count(b'\n') >= lines:
                time.sleep(then)
                break
        if time.monotonic() > deadline:
            break
        time.sleep(0.002)
    if child.poll() is None:
        child.send_signal(signal.SIGKILL)
    child.wait()


def main():
    args = sys.argv[1:]
    cut = -1
    if '--cut' in args:
        at = args.index('--cut')
        cut = int(args[at + 1])
        del args[at:at + 2]
    tool = args[0]
    runs = int(args[1]) if len(args) > 1 else 100
    # The reads after each kill go to one helper process; the driver that is
    # killed is a process of its own each time.
    dumper = BatchHelper(tool)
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
            if run == 0:
                child.wait(timeout=600)
            else:
                # Past the flush after 20 changes often enough; the run after
                # a cut line goes past its first flush.
                lines = 30 if run == cut + 1 else rng.randint(1, 45)
                kill_after_lines(child, log, read_at, lines, rng.uniform(0, 0.01))
            if run == cut:
                with open(log, 'a', encoding='latin-1') as f:
                    f.write('C user1 cut-short')
            if child.returncode != -signal.SIGKILL:
                print('run %d: the driver ended with %d' % (run, child.returncode))
                return 1
            with open(log, encoding='latin-1') as f:
                f.seek(read_at)
                lines = f.read().split('\n')
            # A line cut by the kill is not a change; it goes, so that the
            # next driver's first line starts a line of its own.
            lines, rest = lines[:-1], lines[-1]
            read_at = os.path.getsize(log) - len(rest.encode('latin-1'))
            os.truncate(log, read_at)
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
            status, out = dumper.call('dump', folder)
            mine = dict(line.split('\t', 1) for line in out.decode('latin-1').splitlines())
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
            if status != 0 or mine != theirs:
                print('run %d: First/Next lists %d users, the reader %d' % (run, len(mine), len(theirs)))
                failures += 1
            if failures:
                break
        dumper.close()
        print('runs: %d, users: %d, failures: %d' % (run + 1, len(committed), failures))
        return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
