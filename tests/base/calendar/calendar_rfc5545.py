#!/usr/bin/python3
"""Recurrence rules against dateutil.rrule: every example of RFC 5545 section
3.8.5.3 from the fixture, then seeded random rules from the accepted grammar,
compared over the first 200 occurrences or those up to 2100."""
import datetime
import random
import re
import subprocess
import sys

from dateutil import rrule

LIMIT = 200
END = datetime.datetime(2100, 12, 31, 23, 59, 59)


def expected(dtstart, text):
    start = datetime.datetime.strptime(dtstart, "%Y%m%dT%H%M%S")
    # Floating start: UNTIL is read as a floating time too.
    rule = rrule.rrulestr(re.sub(r"(UNTIL=[0-9T]+)Z", r"\1", text), dtstart=start)
    out = []
    try:
        for value in rule:
            if value > END or len(out) >= LIMIT:
                break
            out.append(value.strftime("%Y%m%dT%H%M%S"))
    except ValueError:
        pass
    return out


def main():
    helper = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(dtstart, text):
        helper.stdin.write(f"R {dtstart} {text} {LIMIT}\n")
        helper.stdin.flush()
        return helper.stdout.readline().rstrip("\n")

    failures = []
    rows = 0
    with open(sys.argv[2]) as fixture:
        for line in fixture:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            dtstart, text, kind = line.split("|")
            rows += 1
            ours = ask(dtstart, text)
            if kind == "refuse":
                if ours != "REFUSED":
                    failures.append(f"{dtstart} {text}: gave dates, expected refusal: {ours[:80]}")
                continue
            theirs = " ".join(expected(dtstart, text))
            if ours != theirs:
                failures.append(f"{dtstart} {text}:\n  ours   {ours[:300]}\n  theirs {theirs[:300]}")

    rng = random.Random(5545)
    days = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"]
    for _ in range(2000):
        freq = rng.choice(["YEARLY", "MONTHLY", "WEEKLY", "DAILY", "HOURLY", "MINUTELY"])
        start = datetime.datetime(rng.randint(1990, 2030), rng.randint(1, 12), rng.randint(1, 28),
                                  rng.randint(0, 23), rng.choice([0, 15, 30, 45]), 0)
        parts = [f"FREQ={freq}"]
        if freq in ("HOURLY", "MINUTELY"):
            parts.append(f"INTERVAL={rng.randint(1, 100)}")
        elif rng.random() < 0.7:
            parts.append(f"INTERVAL={rng.randint(1, 100) if rng.random() < 0.3 else rng.randint(1, 4)}")
        if rng.random() < 0.5:
            parts.append(f"COUNT={rng.randint(1, 60)}")
        else:
            until = start + datetime.timedelta(days=rng.randint(1, 3000))
            parts.append("UNTIL=" + until.strftime("%Y%m%dT%H%M%S"))
        if rng.random() < 0.4:
            parts.append("BYMONTH=" + ",".join(str(m) for m in sorted(rng.sample(range(1, 13), rng.randint(1, 4)))))
        if freq != "WEEKLY" and rng.random() < 0.4:
            values = rng.sample([d for d in range(-31, 32) if d != 0], rng.randint(1, 4))
            parts.append("BYMONTHDAY=" + ",".join(str(d) for d in values))
        if rng.random() < 0.5:
            chosen = rng.sample(days, rng.randint(1, 4))
            if freq in ("MONTHLY", "YEARLY") and rng.random() < 0.5:
                # Positions on every entry (mixing forms is left out: dateutil
                # intersects them where RFC 5545 unites them).
                by_month = any(p.startswith("BYMONTH=") for p in parts)
                span = 4 if freq == "MONTHLY" or by_month else 50
                chosen = [f"{rng.choice([-1, 1]) * rng.randint(1, span)}{d}" for d in chosen]
            parts.append("BYDAY=" + ",".join(chosen))
        if rng.random() < 0.3:
            parts.append("BYHOUR=" + ",".join(str(h) for h in sorted(rng.sample(range(24), rng.randint(1, 3)))))
        if rng.random() < 0.3:
            parts.append("BYMINUTE=" + ",".join(str(m) for m in sorted(rng.sample(range(60), rng.randint(1, 3)))))
        text = ";".join(parts)
        dtstart = start.strftime("%Y%m%dT%H%M%S")
        try:
            theirs = " ".join(expected(dtstart, text))
            refused = False
        except ValueError:
            refused = True
        rows += 1
        ours = ask(dtstart, text)
        if refused:
            if ours != "REFUSED":
                failures.append(f"{dtstart} {text}: dateutil refuses, ours gave {ours[:80]}")
        elif ours != theirs:
            failures.append(f"{dtstart} {text}:\n  ours   {ours[:300]}\n  theirs {theirs[:300]}")

    helper.stdin.close()
    helper.wait()
    for failure in failures[:30]:
        print(failure)
    print(f"{rows} rules, {len(failures)} differ")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
