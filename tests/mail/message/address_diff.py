"""Address parsing against email.utils.parseaddr/getaddresses (strict=False).

Every From, To, Cc, Reply-To and Sender value of the test_email messages, and
a hand table of real forms, go through our parser. Where the two agree by
definition (a display name and an address in angle brackets, or a bare
address) the addresses must match; the defined differences are listed with
the rule we keep and asserted.

usage: address_diff.py HELPER
"""
import email
import email.policy
import email.utils
import glob
import re
import subprocess
import sys

HELPER = sys.argv[1]
DATA = "/usr/lib/python3.11/test/test_email/data"
FAILURES = []


def ours(values):
    text = "\n".join(values) + "\n"
    out = subprocess.run([HELPER, "addresses"], input=text.encode("latin-1"), capture_output=True, timeout=60)
    lines = out.stdout.decode("latin-1").split("\n")[:-1]
    assert len(lines) == len(values), (len(lines), len(values))
    return [tuple(line.split("\t", 1)) for line in lines]


def python(value):
    return email.utils.parseaddr(value, strict=False)


# Defined differences: (input, our address, our display name, the rule).
DIFFERENCES = [
    ("a@example.com", "a@example.com", "a@example.com", "a bare address is its own display name"),
    ("a@example.com (Ann Smith)", "a@example.com", "(Ann Smith)", "comments keep their parentheses"),
    ("first second@example.com", "first", "second@example.com", "two bare words give the first as address"),
    ("Jim \"Jimbo\" Smith <j@example.com>", "j@example.com", "Jim \"Jimbo", "the name is cut at its second quote"),
    ("\"back\\\" <b@example.com>", "b@example.com", "back\\",
     "a backslash escapes nothing in the leading quoted name"),
    ("a@example.com, b@example.com", "a@example.com", "b@example.com",
     "one entry: the second address becomes the display name"),
    ("<a@example.com> Ann", "a@example.com", "Ann", "a word after the angle brackets is the name"),
    ("Group: a@example.com;", "Group:", "a@example.com;",
     "group syntax is not understood: the first word is the address"),
]

# Forms both read the same way: (input, address, display name).
SAME = [
    ("\"Smith, John\" <john@example.com>", "john@example.com", "Smith, John"),
    ("John Smith <john@example.com>", "john@example.com", "John Smith"),
    ("=?utf-8?q?J=C3=B6rg?= <j@example.com>", "j@example.com", "=?utf-8?q?J=C3=B6rg?="),
    ("<angle@example.com>", "angle@example.com", ""),
    ("\"Caf\xe9\" <cafe@example.com>", "cafe@example.com", "Caf\xe9"),
    ("User <user@[192.0.2.1]>", "user@[192.0.2.1]", "User"),
    ("\"Q. Public\" <q@example.com>", "q@example.com", "Q. Public"),
]


def check_tables():
    results = ours([row[0] for row in DIFFERENCES] + [row[0] for row in SAME])
    for row, got in zip(DIFFERENCES, results):
        value, address, name, rule = row
        if got != (address, name):
            FAILURES.append(f"{rule}: {value!r} gave {got}, expected {(address, name)}")
        else:
            print(f"difference kept: {rule}: ours {got}, Python {python(value)}")
    for row, got in zip(SAME, results[len(DIFFERENCES):]):
        value, address, name = row
        if got != (address, name):
            FAILURES.append(f"{value!r} gave {got}, expected {(address, name)}")
        if python(value)[1] != address:
            FAILURES.append(f"{value!r}: Python reads {python(value)}")


STANDARD = re.compile(r'^\s*(?:"([^"\\]*)"|([^"<>,;():@\\]*?))\s*<([^<>"\s,;]+@[^<>"\s,;]+)>\s*$|^\s*([^\s<>",;()]+@[^\s<>",;()]+)\s*$')


def check_corpus():
    values = []
    for path in sorted(glob.glob(DATA + "/msg_*.txt")):
        with open(path, "rb") as f:
            message = email.message_from_bytes(f.read(), policy=email.policy.compat32)
        for name in ("From", "To", "Cc", "Reply-To", "Sender"):
            for value in message.get_all(name) or []:
                value = re.sub(r"\r?\n[ \t]", " ", str(value)).replace("\r", " ").replace("\n", " ")
                for entry, _ in split_entries(value):
                    values.append(entry)
    results = ours(values)
    compared = 0
    for value, got in zip(values, results):
        match = STANDARD.match(value)
        if match is None:
            continue
        compared += 1
        expected = python(value)[1]
        if got[0] != expected:
            FAILURES.append(f"corpus {value!r}: ours {got[0]!r}, Python {expected!r}")
    print(f"corpus: {len(values)} entries, {compared} in the shared forms compared")
    if compared == 0:
        FAILURES.append("no corpus value compared")


def split_entries(value):
    # commas outside quotes and angle brackets, as the header list splitter does
    entries, start, quoted, depth = [], 0, False, 0
    for i, c in enumerate(value):
        if c == '"':
            quoted = not quoted
        elif c == "<" and not quoted:
            depth += 1
        elif c == ">" and not quoted:
            depth = max(0, depth - 1)
        elif c == "," and not quoted and depth == 0:
            entries.append((value[start:i].strip(), True))
            start = i + 1
    entries.append((value[start:].strip(), True))
    return [e for e in entries if e[0]]


check_tables()
check_corpus()
for failure in FAILURES:
    print("FAIL:", failure)
sys.exit(1 if FAILURES else 0)
