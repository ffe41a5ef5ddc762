#!/usr/bin/python3
"""Zones we write, read by python3-icalendar, and calendars python3-icalendar
writes, read by us.
1. A VCALENDAR of every zone of the shared calendar (the built zone file and
   the built-in zones), written by CTimeZone::Write, parses in icalendar; the
   offsets of its to_tz zones equal zoneinfo's (file zones) or ours (built-in
   zones) up to 2037, and our own Load of the same text gives them too.
2. A calendar written by icalendar (folded lines, quoted TZIDs with colons,
   VALARM, RRULE) gives through GetProperty the values icalendar reads."""
import calendar
import datetime
import os
import re
import subprocess
import sys
import tempfile
from zoneinfo import ZoneInfo, available_timezones

import icalendar

LINE = re.compile(r"^\S+\s+(.+) UT = .+ isdst=(\d) gmtoff=(-?\d+)$")


def unescape(line):
    return line.replace("\\r", "\r").replace("\\n", "\n").replace("\\\\", "\\")


def transitions(zones):
    """The moments zdump lists for each zone from 1970 to 2038, from one run over all of them."""
    out = subprocess.run(["zdump", "-v", "-c", "1970,2038", *dict.fromkeys(zones)], capture_output=True,
                         text=True).stdout
    moments = {zone: [] for zone in zones}
    for line in out.splitlines():
        match = LINE.match(line)
        if match:
            moments[line.split(None, 1)[0]].append(calendar.timegm(
                datetime.datetime.strptime(match.group(1), "%a %b %d %H:%M:%S %Y").timetuple()))
    return moments


def naive_until(component):
    """icalendar 4.0.3's to_tz hands a naive DTSTART and a UTC UNTIL to dateutil,
    which refuses the pair; RFC 5545 wants UNTIL in UTC there, so the test moves
    UNTIL to the observance's local time before asking to_tz."""
    for observance in component.subcomponents:
        rule = observance.get("RRULE")
        if rule and "UNTIL" in rule:
            offset = observance["TZOFFSETFROM"].td
            rule["UNTIL"] = [(u.replace(tzinfo=None) + offset) if getattr(u, "tzinfo", None) else u
                             for u in rule["UNTIL"]]


def main():
    helper = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(line):
        helper.stdin.write(line + "\n")
        helper.stdin.flush()
        return helper.stdout.readline().rstrip("\n")

    failures = []
    assert ask(f"L {sys.argv[2]}") == "ok"
    names = ask("N").split()
    text = unescape(ask("W " + " ".join(names)))
    known = {name.lower(): name for name in available_timezones()}
    parsed = icalendar.Calendar.from_ical(text)
    components = list(parsed.walk("VTIMEZONE"))
    if len(components) != len(names):
        failures.append(f"{len(names)} zones written, icalendar reads {len(components)}")

    samples = [calendar.timegm((year, month, 15, 12, 0, 0)) for year in range(1970, 2038) for month in (1, 7)]
    # Expected offsets: zoneinfo for file zones; for built-in zones, what we
    # answer before the round trip (the later of two rows of one name wins).
    expected = {}
    changes = transitions([known[name] for name in names if name in known])
    for name in names:
        zone = known.get(name)
        if zone is not None:
            moments = sorted(set(samples + [m + d for m in changes[zone] for d in (-1, 0)]))
            info = ZoneInfo(zone)
            expected[name] = {m: int(datetime.datetime.fromtimestamp(m, info).utcoffset().total_seconds())
                              for m in moments}
        else:
            answer = ask(f"O {name} " + " ".join(str(m) for m in samples)).split()
            expected[name] = {m: int(a.split(",")[0]) for m, a in zip(samples, answer)}

    last_of = {}
    for component in components:
        last_of[str(component["TZID"]).lower()] = component
    for name, component in last_of.items():
        naive_until(component)
        try:
            tz = component.to_tz()
        except Exception as error:  # noqa: BLE001 - any failure of the peer is a finding
            failures.append(f"{name}: to_tz fails: {error!r}")
            continue
        wanted = expected.get(name, {})
        # pytz, under to_tz, keeps whole minutes: a zone with an offset in
        # seconds (Monrovia's -0:44:30 of 1970) changes up to a minute early
        # there, so it is compared away from its changes only.
        seconds = any(want % 60 for want in wanted.values())
        sample_set = set(samples)
        for moment, want in wanted.items():
            if seconds and moment not in sample_set:
                continue
            got = int(datetime.datetime.fromtimestamp(moment, datetime.timezone.utc).astimezone(tz)
                      .utcoffset().total_seconds())
            if got != want and not (want % 60 and abs(got - want) < 60):
                failures.append(f"{name} at {moment}: icalendar {got}, expected {want}")
                break

    with tempfile.TemporaryDirectory() as folder:
        written = os.path.join(folder, "zones.ics")
        with open(written, "w", newline="") as out:
            out.write(text)
        assert ask(f"L {written}") == "ok"
        for name in names:
            moments = sorted(expected[name])
            answer = ask(f"O {name} " + " ".join(str(m) for m in moments)).split()
            for moment, got in zip(moments, answer):
                if int(got.split(",")[0]) != expected[name][moment]:
                    failures.append(f"{name} at {moment}: ours after reading back {got}, "
                                    f"expected {expected[name][moment]}")
                    break

        # A calendar written by icalendar.
        cal = icalendar.Calendar()
        cal.add("prodid", "-//vireloft//roundtrip//EN")
        cal.add("version", "2.0")
        zone_name = "(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna"
        tz = icalendar.Timezone()
        tz.add("tzid", zone_name)
        standard = icalendar.TimezoneStandard()
        standard.add("dtstart", datetime.datetime(1970, 10, 25, 3, 0, 0))
        standard.add("tzoffsetfrom", datetime.timedelta(hours=2))
        standard.add("tzoffsetto", datetime.timedelta(hours=1))
        standard.add("rrule", {"freq": "yearly", "bymonth": 10, "byday": "-1su"})
        tz.add_component(standard)
        cal.add_component(tz)
        event = icalendar.Event()
        event.add("uid", "roundtrip-1@vireloft")
        event.add("summary", "Review; with, separators: and a \u00e5 letter")
        event.add("description", "A description long enough to be folded by the writer, " * 4)
        event.add("dtstart", datetime.datetime(2024, 1, 8, 9, 0, 0), parameters={"TZID": zone_name})
        event.add("dtend", datetime.datetime(2024, 1, 8, 10, 0, 0), parameters={"TZID": zone_name})
        event.add("rrule", {"freq": "weekly", "byday": ["mo", "tu", "we", "th", "fr"], "count": 20})
        alarm = icalendar.Alarm()
        alarm.add("action", "DISPLAY")
        alarm.add("trigger", datetime.timedelta(minutes=-15))
        alarm.add("description", "Reminder")
        event.add_component(alarm)
        cal.add_component(event)
        other = os.path.join(folder, "other.ics")
        with open(other, "wb") as out:
            out.write(cal.to_ical())

        back = icalendar.Calendar.from_ical(open(other, "rb").read())
        read_event = next(iter(back.walk("VEVENT")))
        read_alarm = next(iter(read_event.walk("VALARM")))

        def value(component, name):
            line = str(component.content_line(name, component[name]))
            return line[len(name):].lstrip(":")

        props = ["SUMMARY", "DESCRIPTION", "RRULE", "DTSTART", "DTEND", "UID"]
        wants = [value(read_event, p) for p in props]
        wants += [value(read_alarm, "ACTION"), value(read_alarm, "TRIGGER")]
        prefixes = ["SUMMARY:", "DESCRIPTION:", "RRULE:", "DTSTART", "DTEND", "UID:", "ALARM.ACTION:",
                    "ALARM.TRIGGER"]
        answer = ask(f"C {other} " + " ".join(prefixes)).split("|")
        if answer[0] != "0":
            failures.append(f"Load of icalendar's text gives {answer[0]}")
        for prefix, want, got in zip(prefixes, wants, answer[1:]):
            got = got.lstrip(":")
            if got != want:
                failures.append(f"{prefix}: ours {got!r}, icalendar {want!r}")
        if "\r\n " not in open(other, newline="").read():
            failures.append("icalendar's text holds no folded line: the check proves nothing")

    helper.stdin.close()
    helper.wait()
    for failure in failures[:40]:
        print(failure)
    print(f"{len(names)} zones, {len(failures)} differ")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
