#!/usr/bin/python3
"""Syncs per feed cycle of the installed service, counted with strace.

Usage: fsync_bench.py BUILD_DIR [--feeds N] [--keep]

Installs BUILD_DIR into a scratch folder, starts nginx with N generated
12 KB feeds (default 200) and runs the service under
`strace -f -y -e trace=fsync,fdatasync,sync_file_range,syncfs`, twice:
  - first cycle: no cache, every feed downloaded, parsed and published;
  - second cycle: the service started again with every cache dated two days
    back, so every feed is due again and downloads the same content.
Each run ends once every feed was downloaded and the page written. The
syncs are counted by the folder of the file synced (feeds, page caches,
statistics, everything else), per run and per feed, with the time spent in
them (strace -T).
"""
import collections
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_bench  # noqa: E402

SYNC_CALLS = 'fsync,fdatasync,sync_file_range,syncfs'
# Renames name the file a synced temporary file became.
TRACED = SYNC_CALLS + ',rename,renameat,renameat2'
LINE = re.compile(r'(fsync|fdatasync|sync_file_range|syncfs)\(\d+<([^>]*)>.*<([0-9.]+)>\s*$')
RENAME = re.compile(r'rename(?:at2?)?\((?:[^,]*, )?"([^"]*)", (?:[^,]*, )?"([^"]*)"')


def classify(run, path):
    rel = os.path.relpath(path, run) if path.startswith(run) else path
    if rel.startswith('feeds/') or rel == 'feeds':
        if rel.endswith('.stat.cache'):
            return 'feeds/*.stat.cache'
        if rel.endswith('.stat'):
            return 'feeds/*.stat'
        if rel.endswith('.xml'):
            return 'feeds/*.xml'
        return 'feeds/ (other)'
    for folder in ('data/cache', 'stats', 'www', 'logs', 'temp'):
        if rel.startswith(folder + '/') or rel == folder:
            return folder
    return 'other: ' + rel


class FsyncBench(service_bench.Bench):
    def traced_run(self, label, expected_downloads):
        trace = self.path('%s.strace' % label)
        env = dict(os.environ)
        env.pop('NOTIFY_SOCKET', None)
        self.service_log = open(self.path('service.out'), 'a')
        tracer = self.spawn(['strace', '-f', '-y', '-T', '-qq', '-e', 'trace=' + TRACED, '-o', trace,
                             os.path.join(self.run, 'vireloft')], cwd=self.run, env=env,
                            stdout=self.service_log, stderr=subprocess.STDOUT)
        service_bench.wait_listening(self.ports['control'], 120)
        service_bench.wait_for('%d downloads' % expected_downloads,
                               lambda: len(self.all_downloads()) >= expected_downloads, 900)
        service_bench.wait_for('the published page', lambda: os.path.exists(self.page()), 300)
        time.sleep(5)  # the last parse and the publish settle
        # The traced program is strace's only child.
        child = int(subprocess.run(['pgrep', '-P', str(tracer.pid)], capture_output=True,
                                   text=True).stdout.split()[0])
        os.kill(child, signal.SIGTERM)
        tracer.wait(60)
        return self.count(trace, label)

    def all_downloads(self):
        try:
            with open(self.path('nginx', 'access.log')) as f:
                return [line for line in f if '/f' in line]
        except OSError:
            return []

    def count(self, trace, label):
        synced = []
        seconds = 0.0
        became = {}
        with open(trace) as f:
            for line in f:
                m = LINE.search(line)
                if m:
                    synced.append(m.group(2))
                    seconds += float(m.group(3))
                    continue
                m = RENAME.search(line)
                if m and ' = 0' in line:
                    became[os.path.normpath(os.path.join(self.run, m.group(1)))] = os.path.normpath(
                        os.path.join(self.run, m.group(2)))
        counts = collections.Counter(classify(self.run, became.get(p, p)) for p in synced)
        total = sum(counts.values())
        print('%s: %d syncs, %.3f per feed, %.3f s in them' % (label, total, total / self.feeds, seconds),
              flush=True)
        for name, n in sorted(counts.items()):
            print('  %-28s %6d' % (name, n), flush=True)
        return total

    def age_caches(self):
        # Two days back: every feed is due at start and asks for its content
        # again (If-Modified-Since older than nginx's files: a full 200).
        old = time.time() - 2 * 86400
        folder = os.path.join(self.run, 'feeds')
        for name in os.listdir(folder):
            os.utime(os.path.join(folder, name), (old, old))
        os.unlink(self.page())


def main():
    args = sys.argv[1:]
    keep = '--keep' in args
    feeds = 200
    if '--feeds' in args:
        feeds = int(args[args.index('--feeds') + 1])
    build = os.path.abspath([a for a in args if not a.startswith('--') and not a.isdigit()][0])
    bench = FsyncBench(build, feeds, True)
    try:
        bench.install()
        bench.start_nginx()
        bench.write_config()
        bench.traced_run('first cycle (%d new feeds)' % feeds, feeds)
        bench.age_caches()
        bench.traced_run('second cycle (%d unchanged feeds)' % feeds, 2 * feeds)
        return 0
    finally:
        bench.close()
        if keep:
            sys.stderr.write('working folder kept: %s\n' % bench.work)
        else:
            import shutil
            shutil.rmtree(bench.work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
