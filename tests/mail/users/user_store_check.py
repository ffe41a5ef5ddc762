#!/usr/bin/python3
"""User stores against the second reader: stores from random runs list the
same users through First/Next as through read_user_store.py, and a store the
reader writes lists the same through our code.

user_store_check.py TOOL [KEEP_FOLDER]
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import read_user_store  # noqa: E402


def ours(tool, folder):
    out = subprocess.run([tool, 'dump', folder], check=True, capture_output=True, text=True,
                         encoding='latin-1').stdout
    return dict(line.split('\t', 1) for line in out.splitlines())


def main():
    tool = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as top:
        for seed in (1, 2, 3):
            folder = os.path.join(top, 'random%d' % seed)
            os.mkdir(folder)
            subprocess.run([tool, 'random', folder, str(seed), '3000'], check=True)
            mine, theirs = ours(tool, folder), read_user_store.users(folder)
            if mine != theirs or not mine:
                print('seed %d: %d users by First/Next, %d by the reader' % (seed, len(mine), len(theirs)))
                failures += 1
            count = int(subprocess.run([tool, 'count', folder], check=True, capture_output=True,
                                       text=True).stdout)
            if count != len(mine):
                print('seed %d: Count %d for %d users' % (seed, count, len(mine)))
                failures += 1
            if len(sys.argv) > 2 and seed == 1:
                subprocess.run(['cp', '-r', folder, sys.argv[2]], check=True)
        folder = os.path.join(top, 'written')
        os.mkdir(folder)
        pairs = {'user%d' % i: 'u=user%d|e=user%d@example.com|note=%s' % (i, i, 'x' * (i * 37))
                 for i in range(60)}
        pairs['user7'] += '|status=deleted'
        pairs['user270154'] = 'u=user270154'
        pairs['user570788'] = 'u=user570788|status=active'
        read_user_store.write(folder, pairs)
        expected = {k: v for k, v in pairs.items() if 'status=deleted' not in v}
        mine = ours(tool, folder)
        if mine != expected:
            print('written store: %d users expected, %d read' % (len(expected), len(mine)))
            failures += 1
    print('failures: %d' % failures)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
