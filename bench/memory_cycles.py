#!/usr/bin/python3
"""Resident memory of the installed service over two feed cycles.

Usage: memory_cycles.py BUILD_DIR [--feeds N] [--settle S] [--binary PATH]

Installs BUILD_DIR as service_bench.py does, serves N generated 12 KB feeds
(1,000 by default) from nginx and starts vireloft with one page. The feeds
are due at once and again at a minute boundary far enough away for the
first cycle to end. After the first published page (and S seconds, 10 by
default) it prints the resident size and the peak (VmRSS, VmHWM), whole and
per feed. Then one story of every feed changes on the server; the second
cycle downloads and parses every feed again and the page is published
anew, after which it prints the same figures: what a feed keeps between
cycles once stories have been replaced. --binary runs another vireloft
executable from the same installed tree (a build to compare with).
Environment variables reach the service (MALLOC_ARENA_MAX, ...).
"""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_bench as sb  # noqa: E402


def option(args, name, default):
    if name in args:
        return args[args.index(name) + 1]
    return default


def main():
    args = sys.argv[1:]
    values = {args[i + 1] for i, a in enumerate(args[:-1]) if a in ('--feeds', '--settle', '--binary')}
    builds = [a for a in args if not a.startswith('--') and a not in values]
    if '--help' in args or len(builds) != 1:
        print(__doc__.strip())
        return 0 if '--help' in args else 2
    feeds = int(option(args, '--feeds', 1000))
    settle = float(option(args, '--settle', 10))
    binary = option(args, '--binary', None)
    bench = sb.Bench(os.path.abspath(builds[0]), feeds, False)

    def report(what, seconds):
        rss, peak = bench.status_kb('VmRSS'), bench.status_kb('VmHWM')
        print('%-6s cycle: %d feeds, page after %.1f s, RSS %.1f MB (%.2f KB a feed), peak %.1f MB '
              '(%.2f KB a feed)' % (what, feeds, seconds, rss / 1024.0, rss / feeds, peak / 1024.0,
                                    peak / feeds), flush=True)

    try:
        bench.install()
        if binary:
            shutil.copy(binary, os.path.join(bench.run, 'vireloft'))
        bench.start_nginx()
        # Room for the first cycle (about 5 ms a feed on a loaded machine)
        # before the feeds fall due again.
        boundary = (int(time.time() + 60 + feeds * 0.011) // 60 + 1) * 60
        due = time.localtime(boundary)
        bench.write_config()
        config = os.path.join(bench.run, 'vireloft.cfg')
        with open(config) as f:
            text = f.read()
        with open(config, 'w') as f:
            f.write(text.replace('Updates=No', 'Updates=No\r\nDefaultTime=%d:%02d\r\nDefaultCycle=1' %
                                 (due.tm_hour, due.tm_min)))
        started = bench.start_service()
        sb.wait_listening(bench.ports['control'], 120)
        sb.wait_for('the published page', lambda: os.path.exists(bench.page()), 1800, 0.01)
        took = time.time() - started
        time.sleep(settle)
        report('first', took)
        published = os.path.getmtime(bench.page())
        for i in range(feeds):
            path = os.path.join(bench.root, 'f%04d.xml' % i)
            with open(path) as f:
                text = f.read()
            text = text.replace('<title>Story 0 of', '<title>Story 0 updated of', 1)
            text = text.replace('/%d/0</link>' % i, '/%d/0u</link>' % i, 1)
            with open(path, 'w') as f:
                f.write(text)
        if time.time() >= boundary:
            print('the feeds fell due before all of them changed; the figures mix both', flush=True)
        sb.wait_for('the second page', lambda: os.path.getmtime(bench.page()) > published,
                    boundary - time.time() + 1800, 0.05)
        took = time.time() - boundary
        time.sleep(settle)
        report('second', took)
        return 0
    finally:
        bench.close()
        shutil.rmtree(bench.work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
