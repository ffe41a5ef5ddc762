#!/usr/bin/python3
"""Every zone of the built timezones.ics against tzdata: converting from UTC
at each transition and one second before it gives zdump's gmtoff and isdst
from 1970 to 2037, and zoneinfo's offset from 2038 to 2100; the offset at the
wall-clock times three hours before and after each change is the one before
and after it."""
import calendar
import datetime
import re
import subprocess
import sys
from zoneinfo import ZoneInfo

LINE = re.compile(r"^\S+\s+(.+) UT = .+ isdst=(\d) gmtoff=(-?\d+)$")


def zdump(zones, years):
    """(moment, gmtoff, isdst) rows of each zone, from one zdump run over all of them."""
    out = subprocess.run(["zdump", "-v", "-c", years, *dict.fromkeys(zones)], capture_output=True, text=True,
                         check=True).stdout
    rows = {zone: [] for zone in zones}
    for line in out.splitlines():
        match = LINE.match(line)
        if match:
            moment = calendar.timegm(datetime.datetime.strptime(match.group(1), "%a %b %d %H:%M:%S %Y").timetuple())
            rows[line.split(None, 1)[0]].append((moment, int(match.group(3)), int(match.group(2))))
    return rows


def main():
    helper = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(line):
        helper.stdin.write(line + "\n")
        helper.stdin.flush()
        return helper.stdout.readline().rstrip("\n")

    assert ask(f"L {sys.argv[2]}") == "ok"
    with open(sys.argv[2], newline="") as source:
        zones = [line[5:].rstrip("\r\n") for line in source if line.startswith("TZID:")]
    failures = []
    checked = 0
    early, late = zdump(zones, "1970,2038"), zdump(zones, "2038,2101")
    for zone in zones:
        rows = early[zone]
        if rows:
            answer = ask(f"O {zone} " + " ".join(str(r[0]) for r in rows)).split()
            for row, got in zip(rows, answer):
                checked += 1
                if got != f"{row[1]},{row[2]}":
                    failures.append(f"{zone} at {row[0]}: ours {got}, zdump {row[1]},{row[2]}")
            # Wall-clock readings 3 h either side of each change, outside the
            # hours a change repeats (zdump lists each change as the second
            # before it and the change itself).
            walls, wants = [], []
            changes = list(zip(rows[0::2], rows[1::2]))
            for i, (before, after) in enumerate(changes):
                moment = after[0]
                low = moment + min(before[1], after[1]) - 3 * 3600
                high = moment + max(before[1], after[1]) + 3 * 3600
                if i == 0 or low > changes[i - 1][1][0] + max(changes[i - 1][0][1], changes[i - 1][1][1]):
                    walls.append(low)
                    wants.append(before[1])
                if i + 1 == len(changes) or high < changes[i + 1][1][0] + min(after[1], changes[i + 1][1][1]):
                    walls.append(high)
                    wants.append(after[1])
            answer = ask(f"H {zone} " + " ".join(str(w) for w in walls)).split()
            for wall, want, got in zip(walls, wants, answer):
                checked += 1
                if int(got) != want:
                    failures.append(f"{zone} at wall-clock {wall}: ours {got}, tzdata {want}")
        info = ZoneInfo(zone)
        moments = []
        for moment, _, _ in late[zone]:
            moments.append(moment)
        # Mid-winter and mid-summer of each later year as well.
        for year in range(2038, 2101, 7):
            moments.append(calendar.timegm((year, 1, 15, 12, 0, 0)))
            moments.append(calendar.timegm((year, 7, 15, 12, 0, 0)))
        answer = ask(f"O {zone} " + " ".join(str(m) for m in moments)).split()
        for moment, got in zip(moments, answer):
            checked += 1
            when = datetime.datetime.fromtimestamp(moment, datetime.timezone.utc)
            want = int(when.astimezone(info).utcoffset().total_seconds())
            if int(got.split(",")[0]) != want:
                failures.append(f"{zone} at {when}: ours {got}, zoneinfo {want}")
    helper.stdin.close()
    helper.wait()
    for failure in failures[:40]:
        print(failure)
    print(f"{len(zones)} zones, {checked} moments, {len(failures)} differ")
    return 1 if failures or not zones else 0


if __name__ == "__main__":
    sys.exit(main())
