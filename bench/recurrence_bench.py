#!/usr/bin/python3
"""Occurrences per second of dateutil.rrule over 10,000 occurrences of the
rules of recurrence_bench.cpp, and utcoffset lookups per second of zoneinfo;
with the figures of build/bench/bench/recurrence_bench (when built) it prints
the ratio per rule."""
import datetime
import json
import os
import subprocess
import time
from zoneinfo import ZoneInfo

from dateutil import rrule

RULES = [
    "FREQ=DAILY",
    "FREQ=WEEKLY;BYDAY=MO,WE,FR",
    "FREQ=MONTHLY;BYDAY=-1FR",
    "FREQ=MONTHLY;BYMONTHDAY=1,15",
    "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
    "FREQ=HOURLY;INTERVAL=3",
]
COUNT = 10000
START = datetime.datetime(2000, 1, 1, 9, 0, 0)


def python_rates():
    rates = []
    for text in RULES:
        rounds, produced = 0, 0
        begin = time.perf_counter()
        while time.perf_counter() - begin < 1.0:
            for n, _ in enumerate(rrule.rrulestr(text, dtstart=START), 1):
                if n >= COUNT:
                    break
            produced += n
            rounds += 1
        rates.append(produced / (time.perf_counter() - begin))
    zone = ZoneInfo("Europe/Berlin")
    lookups = 0
    begin = time.perf_counter()
    while time.perf_counter() - begin < 1.0:
        for step in range(1000):
            datetime.datetime(2024, 1 + step // 28 % 12, 1 + step % 28, 12, tzinfo=zone).utcoffset()
        lookups += 1000
    return rates, lookups / (time.perf_counter() - begin)


def ours():
    here = os.path.dirname(os.path.abspath(__file__))
    binary = os.path.join(here, "..", "build", "bench", "bench", "recurrence_bench")
    if not os.path.exists(binary):
        return None
    out = subprocess.run([binary, "--benchmark_format=json"], capture_output=True, text=True, check=True).stdout
    return {b["name"]: b["items_per_second"] for b in json.loads(out)["benchmarks"]}


def main():
    rates, lookups = python_rates()
    mine = ours()
    for i, (text, rate) in enumerate(zip(RULES, rates)):
        line = f"{text:36s} dateutil {rate:12,.0f} occurrences/s"
        if mine:
            our = mine.get(f"BM_Recurrence/{i}", 0)
            line += f"   ours {our:14,.0f}   ratio {our / rate:8.1f}"
        print(line)
    line = f"{'utcoffset Europe/Berlin':36s} zoneinfo {lookups:12,.0f} lookups/s"
    if mine:
        our = mine.get("BM_GetUtcOffset", 0)
        line += f"      ours {our:14,.0f}   ratio {our / lookups:8.1f}"
    print(line)


if __name__ == "__main__":
    main()
