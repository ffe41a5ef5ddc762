#!/usr/bin/python3
"""A page-sized file written whole and a mebibyte at a time, in turn.

Usage: write_pieces_bench.py [FOLDER] [--mb M] [--rounds K] [--pause S]

Writes an M MB file (11.4) into FOLDER (the current one) with one write
call, then with calls of 1 MiB, each followed by its fsync, K times (3),
pausing S seconds (6) before each so that the memory the last file's pages
freed has gone cold. Prints the write and fsync times of each form and
their medians.
"""
import os
import statistics
import sys
import time


def main(args):
    folder = args[0] if args and not args[0].startswith('--') else '.'
    opts = dict(zip(args[::2], args[1::2])) if not args or args[0].startswith('--') else \
        dict(zip(args[1::2], args[2::2]))
    size = int(float(opts.get('--mb', '11.4')) * 1000 * 1000)
    rounds = int(opts.get('--rounds', '3'))
    pause = float(opts.get('--pause', '6'))
    data = bytes((ord('a') + i % 26) for i in range(26)) * (size // 26 + 1)
    data = data[:size]
    path = os.path.join(folder, 'write_pieces_bench.tmp')
    times = {'whole': [], 'pieces': []}
    for _ in range(rounds):
        for form, piece in (('whole', size), ('pieces', 1 << 20)):
            time.sleep(pause)
            start = time.perf_counter()
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            for at in range(0, size, piece):
                os.write(fd, memoryview(data)[at:at + piece])
            written = time.perf_counter()
            os.fsync(fd)
            synced = time.perf_counter()
            os.close(fd)
            os.unlink(path)
            times[form].append(((written - start) * 1000, (synced - written) * 1000))
            print('%-6s write %5.1f ms, fsync %5.1f ms' % (form, *times[form][-1]))
    for form, values in times.items():
        print('%-6s median write %.1f ms, fsync %.1f ms' % (
            form, statistics.median(v[0] for v in values), statistics.median(v[1] for v in values)))


if __name__ == '__main__':
    main(sys.argv[1:])
