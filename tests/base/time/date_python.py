#!/usr/bin/python3
"""Dates formatted by Python's email.utils and datetime parse to the same
instant in ours, and ours parse back in Python, under three zones."""
import datetime
import email.utils
import os
import random
import subprocess
import sys
from zoneinfo import ZoneInfo

ZONES = ["UTC", "Europe/Oslo", "America/New_York"]
UTC = datetime.timezone.utc


def instants():
    def utc(*fields):
        return int(datetime.datetime(*fields, tzinfo=UTC).timestamp())

    fixed = [
        utc(2003, 6, 17, 19, 3, 0),
        utc(2024, 3, 31, 0, 59, 59), utc(2024, 3, 31, 1, 0, 0),    # Oslo spring forward
        utc(2024, 10, 27, 0, 59, 59), utc(2024, 10, 27, 1, 0, 0),  # Oslo fall back
        utc(2024, 3, 10, 6, 59, 59), utc(2024, 3, 10, 7, 0, 0),    # New York spring forward
        utc(2024, 11, 3, 5, 59, 59), utc(2024, 11, 3, 6, 0, 0),    # New York fall back
        utc(2023, 12, 31, 23, 59, 59), utc(2024, 1, 1, 0, 0, 0),
        utc(2024, 2, 29, 12, 0, 0), utc(2024, 4, 30, 23, 30, 0),
        utc(2038, 1, 19, 3, 14, 8), utc(2099, 12, 31, 23, 59, 59),
        utc(1970, 1, 2, 0, 0, 0),
    ]
    rng = random.Random(5)
    return fixed + [rng.randrange(86400 * 2, 4102444800) for _ in range(200)]


def run(helper, zone, commands):
    env = dict(os.environ, TZ=zone)
    out = subprocess.run([helper], input="\n".join(commands) + "\n", capture_output=True,
                         text=True, env=env, check=True).stdout
    lines = out.splitlines()
    assert len(lines) == len(commands), (len(lines), len(commands))
    return lines


def main():
    helper = sys.argv[1]
    failures = []
    for zone in ZONES:
        tz = ZoneInfo(zone)
        cases = []  # (command, expected)
        for ts in instants():
            local = datetime.datetime.fromtimestamp(ts, tz)
            minutes = int(local.utcoffset().total_seconds() // 60)
            micro = local.replace(microsecond=123456)
            forms = [
                (email.utils.format_datetime(local), minutes),
                (email.utils.formatdate(ts, localtime=False), 0),
                (email.utils.formatdate(ts, usegmt=True), 0),
                (local.isoformat(), minutes),
                (micro.isoformat(), minutes),
                (local.astimezone(UTC).isoformat().replace("+00:00", "Z"), 0),
            ]
            for text, zone_minutes in forms:
                cases.append(("P " + text, f"{ts} {zone_minutes}"))
            cases.append(("T " + email.utils.format_datetime(local), str(ts)))
            cases.append(("T " + local.isoformat(sep=" "), str(ts)))
        answers = run(helper, zone, [c for c, _ in cases])
        for (command, expected), answer in zip(cases, answers):
            if answer != expected:
                failures.append(f"{zone}: {command!r} gave {answer}, Python says {expected}")

        stamps = instants()
        commands = [f"F {ts} 1" for ts in stamps] + [f"F {ts} 0" for ts in stamps]
        answers = run(helper, zone, commands)
        for command, answer in zip(commands, answers):
            _, ts, local_flag = command.split()
            ts = int(ts)
            rfc, iso = answer.split("|")
            back = email.utils.parsedate_to_datetime(rfc)
            if back.tzinfo is None or int(back.timestamp()) != ts:
                failures.append(f"{zone}: RFC 822 {rfc!r} of {ts} reads back as {back}")
            wall = datetime.datetime.fromtimestamp(ts, tz if local_flag == "1" else UTC)
            if datetime.datetime.fromisoformat(iso) != wall.replace(tzinfo=None):
                failures.append(f"{zone}: ISO 8601 {iso!r} of {ts} is not {wall}")
    for failure in failures[:40]:
        print(failure)
    print(f"{len(failures)} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
