"""Differential test: our encoders and decoders against Python's.

Random buffers encoded by our code are decoded by Python's base64, quopri,
urllib.parse and xml.etree and must give back the input; buffers encoded by
Python (base64, quopri, urllib.parse, email.header) and decoded by our code
must do the same. Usage: encodings_diff.py <helper program>
"""
import base64
import email.charset
import email.header
import quopri
import random
import re
import subprocess
import sys
import urllib.parse
import xml.etree.ElementTree as ET

ROUNDS = 300


class Helper:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def call(self, op, data):
        self.proc.stdin.write(op.encode() + b" " + data.hex().encode() + b"\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline().decode().rstrip("\n")
        if op == "words":
            charset, text = line.split(" ") if " " in line else (line, "")
            return bytes.fromhex(charset), bytes.fromhex(text)
        return bytes.fromhex(line)

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)


failures = []


def check(name, data, got, want):
    if got != want:
        failures.append(name)
        if len(failures) <= 10:
            print(f"FAIL {name}: input {data!r}\n  got  {got!r}\n  want {want!r}")


def random_bytes(rng, alphabet=None, max_len=300):
    n = rng.randrange(max_len + 1)
    if alphabet is None:
        return bytes(rng.randrange(256) for _ in range(n))
    return bytes(rng.choice(alphabet) for _ in range(n))


def xml_char(rng):
    while True:
        cp = rng.choice([rng.randrange(0x20, 0x80), rng.randrange(0x80, 0x800), rng.randrange(0x800, 0x10000),
                         rng.randrange(0x10000, 0x110000), rng.choice([9, 10, 13])])
        if 0xD800 <= cp <= 0xDFFF or cp in (0xFFFE, 0xFFFF):
            continue
        return chr(cp)


def main():
    helper = Helper(sys.argv[1])
    rng = random.Random(20261212)
    not_nul_cr = bytes(b for b in range(256) if b not in (0, 13))
    # U+0085 is a line break to Python's header folding; it splits the word there.
    header_bytes = bytes(b for b in range(32, 256) if b != 0x85)

    for _ in range(ROUNDS):
        data = random_bytes(rng)

        # base64: ours encodes, Python decodes; the text is exactly Python's.
        plain = base64.b64encode(data)
        check("b64enc", data, helper.call("b64enc", data), plain)
        lines = b"".join(plain[i:i + 68] + b"\r\n" for i in range(0, len(plain), 68))
        ours = helper.call("b64encl", data)
        check("b64encl", data, ours, lines)
        check("b64encl-python", data, base64.b64decode(ours), data)
        # Python encodes (with line feeds and stray blanks), ours decodes.
        text = bytearray(base64.encodebytes(data))
        for _ in range(rng.randrange(4)):
            text.insert(rng.randrange(len(text) + 1), 32)
        check("b64dec", data, helper.call("b64dec", bytes(text)), data)

        # URL: every byte but letters and digits is escaped with upper-case hex.
        ours = helper.call("urlenc", data)
        want = urllib.parse.quote_from_bytes(data, safe="").encode()
        for c in b"-._~":
            want = want.replace(bytes([c]), b"%%%02X" % c)
        check("urlenc", data, ours, want)
        check("urlenc-python", data, urllib.parse.unquote_to_bytes(ours), data)
        safe = "".join(rng.sample("/:;=&?@!$'()*,", 5))
        check("urldec", data, helper.call("urldec", urllib.parse.quote_from_bytes(data, safe=safe).encode()), data)
        check("urldecplus", data, helper.call("urldecplus", urllib.parse.quote_plus(data).encode()), data)

        # Quoted-printable: ours encodes text lines (no NUL, no CR), Python decodes.
        text = random_bytes(rng, not_nul_cr + b"\n\n\n     ", 600)
        ours = helper.call("qpenc", text)
        check("qpenc-python", text, quopri.decodestring(ours), (text + b"\n").replace(b"\n", b"\r\n"))
        for line in ours.split(b"\r\n"):
            if len(line) > 76 or any(c < 32 or c > 126 for c in line):
                check("qpenc-line", text, line, b"a line of at most 76 printable characters")
        # Python encodes (its line ends made CR LF), ours decodes.
        enc = quopri.encodestring(data, quotetabs=rng.random() < 0.5).replace(b"\n", b"\r\n")
        check("qpdec", data, helper.call("qpdec", enc), data.replace(b"\n", b"\r\n"))

        # Encoded words: Python's email.header encodes, ours decodes in place.
        word = random_bytes(rng, header_bytes, 16)  # short enough for one encoded word
        for encoding in (email.charset.QP, email.charset.BASE64):
            charset = email.charset.Charset("iso-8859-1")
            charset.header_encoding = encoding
            header = email.header.Header(word.decode("latin-1"), charset).encode(maxlinelen=0)
            check("words-single", word, len(re.findall(r"=\?[^?]*\?[qQbB]\?[^?]*\?=", header)), 1 if word else 0)
            full = b"Subject: " + header.encode("ascii") + b" (x)"
            name, text = helper.call("words", full)
            check("words", word, text, b"Subject: " + word + b" (x)")
            check("words-charset", word, name, b"iso-8859-1" if word else b"")

        # XML from UTF-8: Python's parser reads our references back.
        s = "".join(xml_char(rng) for _ in range(rng.randrange(40)))
        ours = helper.call("xml3", s.encode("utf-8"))
        try:
            root = ET.fromstring(b'<a v="' + ours + b'">' + ours + b"</a>")
            check("xml3-text", s, root.text or "", s)
            check("xml3-attr", s, root.get("v"), s)
        except ET.ParseError as e:
            check("xml3-parse", s, str(e), "well-formed")
        # Any bytes at all still give well-formed XML.
        ours = helper.call("xml3", data)
        try:
            ET.fromstring(b"<a>" + ours + b"</a>")
        except ET.ParseError as e:
            check("xml3-bytes", data, str(e), "well-formed")

    rc = helper.close()
    if rc != 0:
        failures.append(f"helper exit {rc}")
    if failures:
        print(f"{len(failures)} failures")
        return 1
    print(f"{ROUNDS} rounds, all operations agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
