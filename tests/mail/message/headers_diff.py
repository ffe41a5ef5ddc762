"""Header access against Python's email package over the test_email messages:
the Date as parsedate_to_datetime reads it, and the Received fields as
get_all('Received') lists them.

usage: headers_diff.py HELPER
"""
import email
import email.policy
import email.utils
import glob
import subprocess
import sys

HELPER = sys.argv[1]
DATA = "/usr/lib/python3.11/test/test_email/data"
FAILURES = []

files = sorted(glob.glob(DATA + "/msg_*.txt"))
out = subprocess.run([HELPER, "headers", *files], capture_output=True, timeout=120)
if out.returncode != 0:
    print("FAIL: helper exit", out.returncode, out.stderr)
    sys.exit(1)
rows = out.stdout.decode().split("\n")[:-1]
assert len(rows) == len(files)
dates = 0
for path, row in zip(files, rows):
    date, received, left = (int(v) for v in row.split("\t"))
    with open(path, "rb") as f:
        message = email.message_from_bytes(f.read(), policy=email.policy.compat32)
    expected_received = len(message.get_all("Received") or [])
    if received != expected_received:
        FAILURES.append(f"{path}: {received} Received fields, Python {expected_received}")
    if left != 0:
        FAILURES.append(f"{path}: {left} Received fields left after removing all")
    value = message.get("Date")
    if value is None:
        if date != -1:
            FAILURES.append(f"{path}: no Date, got {date}")
        continue
    try:
        when = email.utils.parsedate_to_datetime(str(value))
    except (TypeError, ValueError):
        continue
    if when.tzinfo is None:
        when = when.replace(tzinfo=__import__("datetime").timezone.utc)
    dates += 1
    if date != int(when.timestamp()):
        FAILURES.append(f"{path}: Date {value!r} gave {date}, Python {int(when.timestamp())}")
print(f"{len(files)} messages, {dates} dates compared")
if dates == 0:
    FAILURES.append("no date compared")
for failure in FAILURES:
    print("FAIL:", failure)
sys.exit(1 if FAILURES else 0)
