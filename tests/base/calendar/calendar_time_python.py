#!/usr/bin/python3
"""Calendar time and durations against Python: seeded date-times from 1753 to
9999 (time_t, weekday, day of the year, Julian day, Adjust) against calendar
and datetime; durations against icalendar's vDuration both ways."""
import calendar
import datetime
import random
import subprocess
import sys

from icalendar.prop import vDuration


def main():
    helper = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(line):
        helper.stdin.write(line + "\n")
        helper.stdin.flush()
        return helper.stdout.readline().rstrip("\n")

    failures = []
    rng = random.Random(6130)
    for _ in range(10000):
        year = rng.randint(1753, 9999)
        value = datetime.datetime(year, rng.randint(1, 12), 1) + datetime.timedelta(
            days=rng.randint(0, 27), seconds=rng.randint(0, 86399))
        days = rng.randint(-400000, 400000) if rng.random() < 0.5 else rng.randint(-40, 40)
        seconds = rng.randint(-10**6, 10**6)
        text = value.strftime("%Y%m%dT%H%M%S")
        answer = ask(f"T {text} {days} {seconds}").split()
        timet = calendar.timegm(value.timetuple()) if value.year >= 1970 else -1
        dow = value.isoweekday() % 7 + 1
        doy = value.timetuple().tm_yday
        julian = value.date().toordinal() + 1721424.5 + (value - value.replace(hour=0, minute=0, second=0)).seconds / 86400
        try:
            moved = value + datetime.timedelta(days=days, seconds=seconds)
            adjusted = f"{moved.year:04d}" + moved.strftime("%m%dT%H%M%S")
        except OverflowError:
            moved, adjusted = None, "null"
        if moved is not None and moved.year < 1753:
            # Before 1753 our leap years follow the Julian rule; Python's do not.
            adjusted = None
        got = (int(answer[0]), int(answer[1]), int(answer[2]), float(answer[3]), answer[4])
        want = (timet, dow, doy, round(julian, 1), adjusted)
        if got[:3] != want[:3] or abs(got[3] - want[3]) > 0.05 or (adjusted is not None and got[4] != want[4]):
            failures.append(f"{text} {days} {seconds}: ours {got} python {want}")

    for _ in range(1000):
        delta = datetime.timedelta(seconds=rng.randint(-10**8, 10**8))
        text = vDuration(delta).to_ical().decode()
        result, seconds, _ = ask(f"D {text}").split()
        if result != "0" or int(seconds) != int(delta.total_seconds()):
            failures.append(f"{text}: ours {result} {seconds}, python {int(delta.total_seconds())}")
        fields = [rng.randint(0, 1)] + [rng.choice([0, rng.randint(1, 500)]) for _ in range(5)]
        ours = ask("F " + " ".join(str(f) for f in fields))
        negative, weeks, days, hours, minutes, secs = fields
        total = ((weeks * 7 + days) * 86400 + hours * 3600 + minutes * 60 + secs) * (-1 if negative else 1)
        theirs = vDuration.from_ical(ours)
        if int(theirs.total_seconds()) != total:
            failures.append(f"{fields}: ours {ours} reads back as {theirs} in icalendar")

    helper.stdin.close()
    helper.wait()
    for failure in failures[:30]:
        print(failure)
    print(f"{len(failures)} differ")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
