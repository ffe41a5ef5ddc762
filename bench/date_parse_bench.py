#!/usr/bin/python3
"""Dates per second of email.utils.parsedate_to_datetime on the feed date
forms of date_forms.txt (forms it cannot read raise and still count)."""
import email.utils
import os
import time

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "date_forms.txt")) as f:
    forms = [line.strip() for line in f if line.strip()]

rounds = 20000
start = time.perf_counter()
for _ in range(rounds):
    for form in forms:
        try:
            email.utils.parsedate_to_datetime(form)
        except (TypeError, ValueError):
            pass
elapsed = time.perf_counter() - start
print(f"python email.utils: {rounds * len(forms) / elapsed:,.0f} dates/s")
