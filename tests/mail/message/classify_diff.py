"""Bounce classification over the test_email messages, against Python's
email package: every delivery report (multipart/report with report-type
delivery-status) and every message with a non-delivery subject is a bounce,
and the failed recipient is the one Python reads from the first
delivery-status part, unless the message's own header names one in
Original-Recipient or X-BeenThere, which is taken first.

usage: classify_diff.py HELPER
"""
import email
import email.policy
import glob
import subprocess
import sys

HELPER = sys.argv[1]
DATA = "/usr/lib/python3.11/test/test_email/data"
SUBJECTS = ("Delivery Notification: Delivery has failed", "Returned mail: Too many hops")
FAILURES = []


def strip_value(value):
    value = value.strip()
    if value.lower().startswith("rfc822;"):
        value = value[7:]
    return value.strip().strip("<>").strip()


def status_recipient(message):
    for part in message.walk():
        if part.get_content_type() != "message/delivery-status":
            continue
        payload = part.get_payload()
        blocks = payload if isinstance(payload, list) else []
        for block in blocks:
            value = block.get("Original-Recipient") or block.get("Final-Recipient")
            if value:
                return strip_value(str(value))
    return None


files = sorted(glob.glob(DATA + "/msg_*.txt"))
out = subprocess.run([HELPER, "classify", *files], capture_output=True, timeout=120)
rows = out.stdout.decode("latin-1").split("\n")[:-1]
if out.returncode != 0 or len(rows) != len(files):
    print("FAIL: helper", out.returncode, out.stderr)
    sys.exit(1)
bounces = 0
for path, row in zip(files, rows):
    report0, bounce1, rc, recipient = row.split("\t")
    with open(path, "rb") as f:
        message = email.message_from_bytes(f.read(), policy=email.policy.compat32)
    is_report = (message.get_content_type() == "multipart/report" and
                 (message.get_param("report-type") or "").lower() == "delivery-status")
    subject = str(message.get("Subject", ""))
    if is_report or subject.startswith(SUBJECTS):
        bounces += 1
        if bounce1 != "1":
            FAILURES.append(f"{path}: not a bounce")
        if is_report and message.get_boundary() and report0 != "1":
            FAILURES.append(f"{path}: a delivery report must be a bounce in mode 0")
    own = message.get("Original-Recipient") or message.get("X-BeenThere")
    expected = strip_value(str(own)) if own else status_recipient(message)
    if expected is None:
        continue
    if rc != "0" or recipient != expected:
        FAILURES.append(f"{path}: failed recipient {rc} {recipient!r}, expected {expected!r}")
    else:
        print(f"{path.rsplit('/', 1)[1]}: failed recipient {recipient}")
print(f"{bounces} bounces among {len(files)} messages")
if bounces < 3:
    FAILURES.append("fewer bounces than the corpus holds")
for failure in FAILURES:
    print("FAIL:", failure)
sys.exit(1 if FAILURES else 0)
