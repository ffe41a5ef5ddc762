#!/usr/bin/python3
"""The systemd unit written by the install.

Usage: systemd_unit.py BUILD_DIR

Installs BUILD_DIR into a scratch run folder whose path holds a blank and
checks vireloft.service beside the executable: Type=notify, the run folder
as working directory and the one writable path, the program there, a
dedicated user, NoNewPrivileges, ProtectSystem=strict, PrivateTmp. Where
systemd-analyze is installed, "systemd-analyze verify" passes the unit
without a complaint (and does complain about a broken copy, so that its
silence means something). Exit status 0 when all held.
"""
import os
import shutil
import subprocess
import sys
import tempfile


def settings(text):
    result = {}
    for line in text.splitlines():
        if line.startswith('#') or '=' not in line:
            continue
        key, _, value = line.partition('=')
        result.setdefault(key.strip(), []).append(value.strip())
    return result


def verify(path):
    result = subprocess.run(['systemd-analyze', 'verify', path], capture_output=True, text=True, timeout=120)
    # Complaints about the unit name its file; others (about the host) do not.
    complaints = [line for line in result.stderr.splitlines() if os.path.basename(path) in line]
    return result.returncode, complaints


def main():
    build = sys.argv[1]
    work = tempfile.mkdtemp(prefix='vireloft-unit-')
    run = os.path.join(work, 'run folder')
    failures = []
    try:
        subprocess.run(['cmake', '--install', build, '--prefix', run], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
        unit = os.path.join(run, 'vireloft.service')
        with open(unit) as f:
            found = settings(f.read())
        expected = {
            'Type': ['notify'],
            'WorkingDirectory': [run],
            'ExecStart': ['"%s"' % os.path.join(run, 'vireloft')],
            'User': ['vireloft'],
            'NoNewPrivileges': ['yes'],
            'ProtectSystem': ['strict'],
            'ReadWritePaths': ['"%s"' % run],
            'PrivateTmp': ['yes'],
            'WantedBy': ['multi-user.target'],
        }
        for key, value in expected.items():
            if found.get(key) != value:
                failures.append('%s=%s, expected %s' % (key, found.get(key), value))
        if shutil.which('systemd-analyze') is None:
            print('systemd-analyze is not installed: the unit was checked without it')
        else:
            code, complaints = verify(unit)
            if code != 0 or complaints:
                failures.append('systemd-analyze verify: %d %s' % (code, complaints))
            broken = os.path.join(work, 'broken.service')
            with open(unit) as f, open(broken, 'w') as out:
                out.write(f.read().replace('Type=notify', 'Type=notifyy'))
            code, complaints = verify(broken)
            if code == 0 and not complaints:
                failures.append('systemd-analyze verify did not notice a broken unit')
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print('FAIL: ' + failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
