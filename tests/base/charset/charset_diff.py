"""Differential test: our charset converter against the system's iconv.

Usage: charset_diff.py <helper program> <code table folder>
"""
import ctypes
import random
import subprocess
import sys
import unicodedata

libc = ctypes.CDLL("libc.so.6", use_errno=True)
libc.iconv_open.restype = ctypes.c_void_p
libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.iconv.restype = ctypes.c_size_t
libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t),
                       ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t)]
FAILED = ctypes.c_size_t(-1).value


def iconv(data, frm, to):
    """data converted by iconv, or None when it refuses."""
    cd = libc.iconv_open(to.encode(), frm.encode())
    size = 8 * len(data) + 64
    inbuf = ctypes.create_string_buffer(data, len(data))
    out = ctypes.create_string_buffer(size)
    inp = ctypes.c_char_p(ctypes.addressof(inbuf))
    inleft = ctypes.c_size_t(len(data))
    outp = ctypes.c_char_p(ctypes.addressof(out))
    outleft = ctypes.c_size_t(size)
    rc = libc.iconv(cd, ctypes.byref(inp), ctypes.byref(inleft), ctypes.byref(outp), ctypes.byref(outleft))
    if rc != FAILED:
        rc = libc.iconv(cd, None, None, ctypes.byref(outp), ctypes.byref(outleft))
    libc.iconv_close(ctypes.c_void_p(cd))
    if rc == FAILED or inleft.value:
        return None
    return out.raw[:size - outleft.value]


class Helper:
    def __init__(self, path, tables):
        self.proc = subprocess.Popen([path, tables], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def convert(self, frm, to, data):
        self.proc.stdin.write(b"%d %d %s\n" % (frm, to, data.hex().encode()))
        self.proc.stdin.flush()
        rc, _, hexed = self.proc.stdout.readline().decode().rstrip("\n").partition(" ")
        return int(rc), bytes.fromhex(hexed)


failures = []


def check(name, got, want):
    if got != want:
        failures.append(name)
        if len(failures) <= 40:
            print(("FAIL %s\n  got  %r\n  want %r" % (name, got, want))[:600] if len(failures) <= 8 else "FAIL " + name[:60])


UTF8 = 2
# Row, iconv name, bytes where the built-in table differs on purpose (private
# use and older layouts); ISO rows keep the Windows meaning of 80-9F.
SINGLE_BYTE = [
    (0, "CP1252", ""), (28, "CP1252", ""), (4, "CP1253", "AA D2 FF"), (6, "CP1255", "CA D9 DA DB DC DD DE DF FB FC FF"),
    (8, "CP1256", "8A 8F 98 9A 9F AA C0 FF"), (10, "CP1251", ""), (11, "KOI8-U", "AE BE"),
    (13, "CP874", "DB DC DD DE FC FD FE FF"), (14, "CP1250", ""), (16, "CP1254", ""), (23, "CP866", ""),
    (24, "CP1258", ""), (25, "CP1257", "A1 A5"), (27, "CP850", ""),
    (5, "ISO-8859-7", "A1 A2 A4 A5 AA"), (7, "ISO-8859-8", "A4 AF"), (9, "ISO-8859-6", ""), (12, "ISO-8859-5", ""),
    (15, "ISO-8859-2", ""), (26, "ISO-8859-4", ""),
]
ISO_ROWS = {5, 7, 9, 12, 15, 26}


def single_byte(helper, rng):
    for row, name, special in SINGLE_BYTE:
        skip = {int(x, 16) for x in special.split()}
        if row in ISO_ROWS:
            skip |= set(range(0x80, 0xA0))
        chars = {}
        for b in range(1, 256):
            text = iconv(bytes([b]), name, "UTF-8")
            if text is None or b in skip:
                continue
            chars[b] = text
            check("%s byte %02X to UTF-8" % (name, b), helper.convert(row, UTF8, bytes([b])), (0, text))
            check("%s U+%s back" % (name, text.hex()), helper.convert(UTF8, row, text), (0, bytes([b])))
        # iconv composes base letters with the combining marks of windows-1255
        # and -1258; random text leaves the marks out.
        pool = sorted(b for b, text in chars.items() if not unicodedata.combining(text.decode("utf-8")))
        for i in range(40):
            raw = bytes(rng.choice(pool) for _ in range(rng.randint(1, 60)))
            want = iconv(raw, name, "UTF-8")
            check("%s random %s" % (name, raw.hex()), helper.convert(row, UTF8, raw), (0, want))
            check("%s random back %s" % (name, raw.hex()), helper.convert(UTF8, row, want), (0, raw))


def characters(name, leads, trails=range(0x40, 0xFF)):
    """Every double-byte character iconv knows in the charset, as (bytes, UTF-8)."""
    found = []
    for lead in leads:
        for trail in trails:
            raw = bytes([lead, trail])
            text = iconv(raw, name, "UTF-8")
            if text is not None and len(text.decode("utf-8")) == 1:
                found.append((raw, text))
    return found


def double_byte(helper, rng):
    # GB2312 is read with the Windows code page 936, over the GB2312 pairs.
    for row, name, leads, trails in [
            (17, "CP936", range(0xA1, 0xF8), range(0xA1, 0xFF)), (18, "CP950", range(0xA1, 0xFA), range(0x40, 0xFF)),
            (19, "CP949", range(0x81, 0xFF), range(0x41, 0xFF)),
            (20, "CP932", list(range(0x81, 0xA0)) + list(range(0xE0, 0xF0)), range(0x40, 0xFD))]:
        chars = characters(name, leads, trails)
        # Characters iconv writes back the same way are the round-trip set.
        chars = [(raw, text) for raw, text in chars if iconv(text, "UTF-8", name) == raw]
        whole_raw = b"".join(raw for raw, _ in chars)
        whole_text = b"".join(text for _, text in chars)
        check("%s all characters to UTF-8" % name, helper.convert(row, UTF8, whole_raw), (0, whole_text))
        check("%s all characters from UTF-8" % name, helper.convert(UTF8, row, whole_text), (0, whole_raw))
        print("%s: %d characters" % (name, len(chars)))
        for i in range(100):
            parts = [rng.choice(chars) if rng.random() < 0.7 else (bytes([c]), bytes([c]))
                     for c in [rng.randint(0x20, 0x7E) for _ in range(rng.randint(1, 40))]]
            raw = b"".join(p[0] for p in parts)
            text = b"".join(p[1] for p in parts)
            check("%s random %s" % (name, raw.hex()), helper.convert(row, UTF8, raw), (0, text))
            check("%s random back %s" % (name, text.hex()), helper.convert(UTF8, row, text), (0, raw))


def japanese(helper, rng):
    # JIS X 0208 characters with one meaning in CP932 and EUC-JP-MS, plus half-width katakana.
    chars = [(raw, text) for raw, text in characters("CP932", list(range(0x81, 0xA0)) + list(range(0xE0, 0xEB)))
             if iconv(text, "UTF-8", "CP932") == raw and iconv(text, "UTF-8", "EUC-JP-MS") is not None]
    chars = [(raw, text, iconv(text, "UTF-8", "ISO-2022-JP") is not None) for raw, text in chars]
    chars += [(bytes([b]), iconv(bytes([b]), "CP932", "UTF-8"), False) for b in range(0xA1, 0xE0)]
    for i in range(150):
        parts = [rng.choice(chars) if rng.random() < 0.7 else (bytes([c]), bytes([c]), True)
                 for c in [rng.randint(0x20, 0x7E) for _ in range(rng.randint(1, 40))]]
        text = b"".join(p[1] for p in parts)
        sjis = b"".join(p[0] for p in parts)
        euc = iconv(text, "UTF-8", "EUC-JP-MS")
        check("EUC-JP random %s" % text.hex(), helper.convert(UTF8, 22, text), (0, euc))
        check("EUC-JP random back %s" % euc.hex(), helper.convert(22, UTF8, euc), (0, text))
        rc, jis = helper.convert(UTF8, 21, text)
        check("JIS random back %s" % jis.hex(), helper.convert(21, UTF8, jis), (0, text))
        check("JIS random to Shift_JIS %s" % jis.hex(), helper.convert(21, 20, jis), (0, sjis))
        if all(p[2] for p in parts):
            # Without half-width katakana and extensions the JIS text is plain ISO-2022-JP.
            want = iconv(jis, "ISO-2022-JP", "EUC-JP")
            check("JIS read by iconv %s" % jis.hex(), (rc, want), (0, iconv(text, "UTF-8", "EUC-JP-MS")))


def main():
    helper = Helper(sys.argv[1], sys.argv[2])
    rng = random.Random(20240601)
    single_byte(helper, rng)
    double_byte(helper, rng)
    japanese(helper, rng)
    helper.proc.stdin.close()
    helper.proc.wait(timeout=30)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
