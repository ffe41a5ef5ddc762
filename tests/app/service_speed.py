#!/usr/bin/python3
"""The installed service at the speed of its parts, short form.

Usage: service_speed.py BUILD_DIR

Runs bench/service_bench.py --short: installs BUILD_DIR into a scratch
folder, serves 20 feeds from nginx on 127.0.0.1, starts vireloft with a
generated configuration, and fails when the page of the cycle does not
appear within two minutes or a GETSTATUS request takes longer than 1 s.
"""
import os
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, 'bench'))
import service_bench  # noqa: E402

if __name__ == '__main__':
    sys.argv = [sys.argv[0], sys.argv[1], '--short']
    sys.exit(service_bench.main())
