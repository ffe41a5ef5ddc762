"""Differential test: CFieldParser against Python's email.parser and
urllib.parse.parse_qsl.

A real mail header block and real query strings (fixtures), then random
ones, are split by our parser and by Python; the fields must agree once the
differences that our parser defines on purpose are applied:

Header blocks (":" , CR LF, continuation blank and TAB):
  H1. A field keeps its name, the ':' and the blanks after it; Python strips
      the blanks from the value. We compare name and value with them stripped.
  H2. The parser does not stop at the empty line: callers hand it the block
      only. We feed it the block up to and including the empty line.
  H3. A line without ':' gives no field and parsing goes on; Python ends the
      header block there.
  H4. A name is everything before the first ':', blanks included; Python
      accepts no blank or control byte in a name and ends the block there.
Query strings ("=" and "&"):
  Q1. Fields are not decoded: '+' and %XX stay; we decode ours with
      unquote_plus before comparing.
  Q2. A piece without '=' gives no field; parse_qsl gives (piece, '') with
      keep_blank_values. We give parse_qsl only the pieces holding '='.
H3, H4 and Q2 are also checked on their own below.

Usage: field_parser_diff.py <helper program> <fixture folder>
"""
import email.parser
import email.policy
import os
import random
import subprocess
import sys
import urllib.parse

ROUNDS = 400


class Helper:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def fields(self, mode, text):
        self.proc.stdin.write(mode.encode() + b" " + text.encode("latin-1").hex().encode() + b"\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline().decode().rstrip("\n")
        return [bytes.fromhex(h).decode("latin-1") for h in line.split(" ")] if line else []

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)


failures = []


def check(name, data, got, want):
    if got != want:
        failures.append(name)
        if len(failures) <= 10:
            print(f"FAIL {name}: input {data!r}\n  got  {got!r}\n  want {want!r}")


def header_block(message):
    """The header block with its empty line (H2), whatever the line ending."""
    for ending in ("\r\n\r\n", "\n\n"):
        at = message.find(ending)
        if at >= 0:
            return message[: at + len(ending)]
    return message


def our_headers(helper, message):
    pairs = []
    for field in helper.fields("header", header_block(message)):
        name, value = field.split(":", 1)
        pairs.append((name, value.lstrip(" \t")))  # H1
    return pairs


def python_headers(message):
    parsed = email.parser.Parser(policy=email.policy.compat32).parsestr(message, headersonly=True)
    return [(name, str(value)) for name, value in parsed.items()]


def our_query(helper, qs):
    pairs = []
    for field in helper.fields("query", qs):
        name, value = field.split("=", 1)
        pairs.append((urllib.parse.unquote_plus(name), urllib.parse.unquote_plus(value)))  # Q1
    return pairs


def python_query(qs):
    with_value = "&".join(piece for piece in qs.split("&") if "=" in piece)  # Q2
    return urllib.parse.parse_qsl(with_value, keep_blank_values=True)


def random_header_message(rng, ending):
    names = ["Received", "Subject", "From", "To", "X-Tag", "Content-Type", "DKIM-Signature", "X-A"]
    value_bytes = "abc xyz:;=<>@.\t0123456789-\"'()[],"
    lines = []
    for _ in range(rng.randint(0, 8)):
        value = "".join(rng.choice(value_bytes) for _ in range(rng.randint(0, 20)))
        lines.append(rng.choice(names) + ":" + rng.choice(["", " ", "\t", "  "]) + value)
        for _ in range(rng.choice([0, 0, 0, 1, 2])):
            cont = "".join(rng.choice(value_bytes) for _ in range(rng.randint(0, 12)))
            lines.append(rng.choice([" ", "\t", "  "]) + cont)
    return ending.join(lines) + ending + ending + "body: not a header" + ending


def random_query(rng):
    alphabet = "ab=&+%2F41xyz"
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 30)))


def main():
    helper = Helper(sys.argv[1])
    fixtures = sys.argv[2]

    with open(os.path.join(fixtures, "mail_headers.txt"), encoding="ascii", newline="") as f:
        real = f.read()
    for ending in ("\n", "\r\n"):
        message = real.replace("\n", ending)
        want = python_headers(message)
        check("real headers", ending, our_headers(helper, message), want)
        if len(want) != 20:
            failures.append("fixture")
            print(f"FAIL fixture: Python found {len(want)} headers, expected 20")

    with open(os.path.join(fixtures, "query_strings.txt"), encoding="ascii") as f:
        for qs in f.read().splitlines():
            check("real query", qs, our_query(helper, qs), python_query(qs))

    rng = random.Random(4107)
    for _ in range(ROUNDS):
        message = random_header_message(rng, rng.choice(["\r\n", "\n"]))
        check("random headers", message, our_headers(helper, message), python_headers(message))
        qs = random_query(rng)
        check("random query", qs, our_query(helper, qs), python_query(qs))

    # The differences on their own.
    message = "A: 1\r\nno colon\r\nB: 2\r\n\r\n"  # H3
    check("H3 python", message, python_headers(message), [("A", "1")])
    check("H3 ours", message, our_headers(helper, message), [("A", "1"), ("B", "2")])
    message = "A: 1\r\nBad Name: x\r\nB: 2\r\n\r\n"  # H4
    check("H4 python", message, python_headers(message), [("A", "1")])
    check("H4 ours", message, our_headers(helper, message), [("A", "1"), ("Bad Name", "x"), ("B", "2")])
    check("H1 ours", "A:  x", helper.fields("header", "A:  x\r\n"), ["A:  x"])
    check("Q2 python", "x&a=1", urllib.parse.parse_qsl("x&a=1", keep_blank_values=True), [("x", ""), ("a", "1")])
    check("Q2 ours", "x&a=1", helper.fields("query", "x&a=1"), ["a=1"])
    check("Q1 ours", "a=b+c%21", helper.fields("query", "a=b+c%21"), ["a=b+c%21"])

    if helper.close() != 0:
        failures.append("helper exit")
    if failures:
        print(f"{len(failures)} failures")
        return 1
    print("field parser agrees with email.parser and parse_qsl")
    return 0


if __name__ == "__main__":
    sys.exit(main())
