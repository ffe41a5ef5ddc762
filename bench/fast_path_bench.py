#!/usr/bin/python3
"""Two builds of the service measured in turn by service_bench.py.

Usage: fast_path_bench.py WITH_BUILD WITHOUT_BUILD [--rounds K] [--feeds N]
                          [--mode scale|cycle] [--idle-seconds S] [--stories K]

WITH_BUILD holds a fast path, WITHOUT_BUILD the same source built with
the fast path's plain form in its place (see bench/FAST_PATHS.md). Each
round runs service_bench.py once on each build, in alternating order
(with first in odd rounds, without first in even ones), so that a machine
that gets busier or quieter over the run weighs on both alike. Every run
is a fresh installation:
  - scale (the default, 20,000 feeds): `--only scale --runs 1`; the
    cycle to the page, its requests phase, the RSS after it, the unchanged
    second cycle, idle CPU;
  - cycle (1,000 feeds): `--only cycle`; the cycle to the page, RSS after
    it, peak RSS, CPU time up to then.
Prints each run's figures as they come, then a line a figure: the median
of each build with its spread (min-max over the rounds) and the change
of the medians in percent. A change inside both spreads is no gain.
"""
import os
import re
import statistics
import subprocess
import sys

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'service_bench.py')

# Figure name, pattern over service_bench's output, unit.
SCALE_FIGURES = [
    ('cycle to the page', r'^run 1: cycle ([\d.]+) s', 's'),
    ('requests phase', r'^run 1: .*?, ([\d.]+) s of requests', 's'),
    ('RSS after the cycle', r'RSS after ([\d.]+) MB', 'MB'),
    ('peak RSS', r'peak RSS ([\d.]+) MB', 'MB'),
    ('unchanged cycle', r'unchanged cycle ([\d.]+) s', 's'),
    ('idle CPU a minute', r'idle CPU ([\d.]+) s a minute', 's'),
]
CYCLE_FIGURES = [
    ('cycle to the page', r'^cycle \d+ feeds to the page\s+([\d.e+]+) s', 's'),
    ('RSS after the cycle', r'^RSS after the cycle\s+([\d.e+]+) MB', 'MB'),
    ('peak RSS', r'^peak RSS \(VmHWM\) of the cycle\s+([\d.e+]+) MB', 'MB'),
    ('CPU time to the page', r'^CPU time up to here\s+([\d.e+]+) s', 's'),
]


def option(args, name, default, kind=int):
    return kind(args[args.index(name) + 1]) if name in args else default


def run_once(build, mode, feeds, idle_seconds, stories):
    command = [sys.executable, BENCH, build, '--feeds', str(feeds), '--stories', str(stories)]
    if mode == 'scale':
        command += ['--only', 'scale', '--runs', '1', '--idle-seconds', str(idle_seconds)]
    else:
        command += ['--only', 'cycle']
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stdout[-2000:] + result.stderr[-2000:])
        raise SystemExit('service_bench.py failed on %s' % build)
    figures = {}
    for name, pattern, _ in (SCALE_FIGURES if mode == 'scale' else CYCLE_FIGURES):
        found = re.search(pattern, result.stdout, re.M)
        if found:
            figures[name] = float(found.group(1))
    return figures


def main():
    args = sys.argv[1:]
    values = {args[i + 1] for i, a in enumerate(args[:-1])
              if a in ('--rounds', '--feeds', '--mode', '--idle-seconds', '--stories')}
    builds = [a for a in args if not a.startswith('--') and a not in values]
    mode = option(args, '--mode', 'scale', str)
    if '--help' in args or len(builds) != 2 or mode not in ('scale', 'cycle'):
        print(__doc__.strip())
        return 0 if '--help' in args else 2
    rounds = option(args, '--rounds', 3)
    feeds = option(args, '--feeds', 20000 if mode == 'scale' else 1000)
    idle_seconds = option(args, '--idle-seconds', 10.0, float)
    stories = option(args, '--stories', 14)
    names = ('with', 'without')
    runs = {name: [] for name in names}
    for number in range(rounds):
        order = names if number % 2 == 0 else names[::-1]
        for name, build in sorted(zip(names, builds), key=lambda pair: order.index(pair[0])):
            figures = run_once(os.path.abspath(build), mode, feeds, idle_seconds, stories)
            runs[name].append(figures)
            print('round %d %-7s %s' % (number + 1, name, ', '.join('%s %g' % item for item in figures.items())),
                  flush=True)
    print('%d rounds of %s at %d feeds: median (min-max)' % (rounds, mode, feeds))
    for figure, _, unit in (SCALE_FIGURES if mode == 'scale' else CYCLE_FIGURES):
        series = {name: [r[figure] for r in runs[name] if figure in r] for name in names}
        if not all(series.values()):
            continue
        medians = {name: statistics.median(series[name]) for name in names}
        change = ((medians['with'] - medians['without']) / medians['without'] * 100
                  if medians['without'] else 0.0)
        print('%-22s with %8.3f %-2s (%.3f-%.3f)   without %8.3f %-2s (%.3f-%.3f)   %+.1f %%' % (
            figure, medians['with'], unit, min(series['with']), max(series['with']),
            medians['without'], unit, min(series['without']), max(series['without']), change), flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
