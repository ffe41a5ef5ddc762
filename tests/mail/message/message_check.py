"""Generated messages checked with Python's email package and delivered to a
real aiosmtpd server on 127.0.0.1.

usage: message_check.py HELPER
"""
import asyncio
import datetime
import email
import email.policy
import email.utils
import os
import smtplib
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testutil"))
from batch_requests import BatchHelper  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'testutil'))
from free_ports import free_port  # noqa: E402

HELPER = sys.argv[1]
BATCH = BatchHelper(HELPER)
DATE = 1055876580
HTML = ("<html><body><p>Gr\u00fc\u00dfe aus Oslo \u2013 pages</p></body></html>\r\n")
FAILURES = []


def check(condition, text):
    if not condition:
        FAILURES.append(text)


def run(*args, env=None, alone=False):
    """The helper's output; alone (or with env) starts a process of its own for the run."""
    if not env and not alone:
        status, out = BATCH.call(*args)
        if status != 0:
            FAILURES.append(f"{args}: exit {status}")
        return out
    full = dict(os.environ)
    if env:
        full.update(env)
    out = subprocess.run([HELPER, *args], capture_output=True, env=full, timeout=60)
    if out.returncode != 0:
        FAILURES.append(f"{args}: exit {out.returncode} {out.stderr!r}")
    return out.stdout


def defects(message):
    found = list(message.defects)
    for part in message.walk():
        found.extend(part.defects)
    return found


def check_lines(name, data):
    lines = data.split(b"\r\n")
    check(lines[-1] == b"", f"{name}: text does not end in CR LF")
    for line in lines:
        check(b"\r" not in line and b"\n" not in line, f"{name}: bare line break in {line[:60]!r}")
        check(len(line) <= 998, f"{name}: line of {len(line)} bytes")


def check_built():
    for zone in ("UTC", "Europe/Oslo"):
        data = run("page-mail", env={"TZ": zone})
        name = f"page-mail TZ={zone}"
        message = email.message_from_bytes(data, policy=email.policy.default)
        check(defects(message) == [], f"{name}: defects {defects(message)}")
        check_lines(name, data)
        check(message["Subject"] == "Your news pages", f"{name}: subject {message['Subject']!r}")
        sender = message["From"].addresses[0]
        check((sender.display_name, sender.addr_spec) == ("Page Service", "pages@example.com"),
              f"{name}: From {message['From']!r}")
        to = [a.addr_spec for a in message["To"].addresses]
        check(to == [f"reader{i}@example.org" for i in range(10)], f"{name}: To {to}")
        when = email.utils.parsedate_to_datetime(message["Date"])
        check(when.tzinfo is not None, f"{name}: Date without zone {message['Date']!r}")
        check(when == datetime.datetime.fromtimestamp(DATE, datetime.timezone.utc),
              f"{name}: Date {message['Date']!r}")
        check(message["Message-ID"].startswith("<") and "@" in message["Message-ID"],
              f"{name}: Message-ID {message['Message-ID']!r}")
        check(message.get_content_type() == "text/html", f"{name}: type {message.get_content_type()}")
        # trailing line breaks belong to the framing
        check(message.get_content().rstrip("\r\n") == HTML.rstrip("\r\n"), f"{name}: body {message.get_content()!r}")
    first = email.message_from_bytes(run("page-mail", alone=True), policy=email.policy.default)
    second = email.message_from_bytes(run("page-mail", alone=True), policy=email.policy.default)
    check(first["Message-ID"] != second["Message-ID"], "two messages share a Message-ID")

    data = run("multipart")
    message = email.message_from_bytes(data, policy=email.policy.default)
    check(defects(message) == [], f"multipart: defects {defects(message)}")
    check_lines("multipart", data)
    parts = [p.get_content_type() for p in message.walk()]
    check(parts == ["multipart/mixed", "text/plain", "text/html", "application/octet-stream"],
          f"multipart: parts {parts}")
    plain = [p for p in message.walk() if p.get_content_type() == "text/plain"][0]
    check(plain.get_content().rstrip("\r\n") == "Plain text \u00e6\u00f8\u00e5", f"multipart: plain {plain.get_content()!r}")
    attachment = [p for p in message.walk() if p.get_filename()][0]
    check(attachment.get_content() == b"attachment bytes\r\n", "multipart: attachment bytes")
    to = message["To"].addresses[0]
    check((to.display_name, to.addr_spec) == ("Reader, One", "one@example.org"), f"multipart: To {to}")


WHERES = ["subject", "dsn-subject", "from-name", "to-name", "reply-to", "return-path", "x-header"]


def check_injection():
    for where in WHERES:
        clean = email.message_from_bytes(run("inject", where, "clean"), policy=email.policy.compat32)
        data = run("inject", where)
        dirty = email.message_from_bytes(data, policy=email.policy.compat32)
        check([k.lower() for k in clean.keys()] == [k.lower() for k in dirty.keys()],
              f"inject {where}: fields {dirty.keys()} differ from {clean.keys()}")
        check("Bcc" not in dirty, f"inject {where}: a Bcc field appeared")
        check_lines(f"inject {where}", data)


class Handler:
    def __init__(self):
        self.envelopes = []

    async def handle_DATA(self, server, session, envelope):
        self.envelopes.append(envelope)
        return "250 OK"


def check_smtp():
    from aiosmtpd.controller import Controller
    handler = Handler()
    controller = Controller(handler, hostname="127.0.0.1", port=free_port())
    controller.start()
    try:
        for kind in ["page-mail", "multipart"] + WHERES:
            data = run(kind) if kind in ("page-mail", "multipart") else run("inject", kind)
            envelope = run("envelope", kind).decode().split("\n")[:-1]
            sender, recipients = envelope[0], envelope[1:]
            with smtplib.SMTP("127.0.0.1", controller.port, timeout=30) as client:
                client.sendmail(sender, recipients, data)
            got = handler.envelopes[-1]
            check(got.mail_from == sender, f"smtp {kind}: sender {got.mail_from}")
            check(got.rcpt_tos == recipients, f"smtp {kind}: recipients {got.rcpt_tos}")
            check(got.original_content == data, f"smtp {kind}: content differs")
            check_lines(f"smtp {kind}", got.original_content)
    finally:
        controller.stop()


check_built()
check_injection()
check_smtp()
BATCH.close()
for failure in FAILURES:
    print("FAIL:", failure)
sys.exit(1 if FAILURES else 0)
