"""A second reader of mail folders: rebuilds every message from refmap.dat
and the store's data files by following the records' Key links.

usage: folder_reader.py DIR [OUTDIR]
Prints one line per message, "uid flags size info sha256", in sequence
order; with OUTDIR it also writes each message's text to OUTDIR/<uid>.eml.
Exits 1 when a record breaks the layout (marker, lengths, padding, links).
"""
import hashlib
import os
import struct
import sys
import zlib

MARKER = 0xABFABFAB
HERE = os.path.dirname(os.path.abspath(__file__))
DICTIONARY = os.path.join(HERE, "..", "..", "..", "data", "dictmime.dat")


def fail(text):
    print("folder_reader: " + text, file=sys.stderr)
    sys.exit(1)


def read_header(folder):
    with open(os.path.join(folder, "emaildata.bih"), "rb") as f:
        data = f.read()
    if len(data) < 36:
        fail("short header")
    next_free, records, _, block_size, per_file, total, marker = struct.unpack("<QIIIIQI", data[:36])
    return next_free, block_size, per_file, marker


def read_refmap(folder):
    path = os.path.join(folder, "refmap.dat")
    if not os.path.exists(path):
        return 0, 1, [], []  # a folder without an index is empty
    with open(path, "rb") as f:
        data = f.read()
    at = 0

    def word():
        nonlocal at
        (value,) = struct.unpack_from("<I", data, at)
        at += 4
        return value

    version = word()
    validity = word() if version > 1 else 0
    next_uid = word()
    tables = []
    for _ in range(2):
        count = word()
        table = [struct.unpack_from("<IIII", data, at + 16 * i) for i in range(count)]
        at += 16 * count
        tables.append(table)
    return validity, next_uid, tables[0], tables[1]


class Store:
    def __init__(self, folder):
        self.folder = folder
        self.next_free, self.block_size, self.per_file, self.marker = read_header(folder)
        # The build compiles the file in as a C string literal, where a
        # backslash before a line break splices the two lines.
        with open(DICTIONARY, "rb") as f:
            self.zdict = f.read().replace(b"\\\n", b"")

    def record(self, block):
        if block == 0 or block >= self.next_free:
            fail("block %d outside the store" % block)
        number = (block - 1) // self.per_file
        offset = ((block - 1) % self.per_file) * self.block_size
        path = os.path.join(self.folder, "emailentrydata%04x.bid" % number)
        with open(path, "rb") as f:
            f.seek(offset)
            data = f.read(4 + 8 + 1 + 254 + 8 + 140000)
        (mark,) = struct.unpack_from("<I", data, 0)
        if self.marker and mark != MARKER:
            fail("block %d: marker %08x" % (block, mark))
        at = 4 if self.marker else 0
        (key,) = struct.unpack_from("<Q", data, at)
        sender_length = data[at + 8]
        sender = data[at + 9 : at + 9 + sender_length]
        at += 9 + sender_length
        stamp, body_length = struct.unpack_from("<II", data, at)
        at += 8
        body = data[at : at + body_length]
        if len(body) != body_length:
            fail("block %d: short body" % block)
        end = at + body_length
        blocks = (end + self.block_size - 1) // self.block_size
        padding = data[end : blocks * self.block_size]
        if padding.strip(b"\0"):
            fail("block %d: padding is not zero" % block)
        return key, sender, stamp, self.plain(body), blocks

    def plain(self, body):
        if body[:8] == b"59662D2T":
            kind = body[8]
            length = int(body[9:19])
            if kind != 3 or body[19] != 0:
                fail("unknown blob type %d" % kind)
            inflater = zlib.decompressobj(zdict=self.zdict)
            text = inflater.decompress(body[20:]) + inflater.flush()
            if len(text) != length:
                fail("blob length %d, inflated %d" % (length, len(text)))
            return text
        return body

    def message(self, first):
        text = b""
        block = first
        while True:
            key, _, _, piece, blocks = self.record(block)
            text += piece
            if key == 0:
                return text
            if key < blocks:
                fail("block %d: link %d does not move forward" % (block, key))
            block += key


def main():
    folder = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) > 2 else None
    _, _, records, _ = read_refmap(folder)
    if not records:
        return
    store = Store(folder)
    seen = set()
    for word, block, size, info in sorted(records, key=lambda r: r[0] & 0xFFFFFF):
        uid = word & 0xFFFFFF
        if uid in seen:
            fail("uid %d twice" % uid)
        seen.add(uid)
        text = store.message(block)
        if len(text) != size:
            fail("uid %d: size %d, text %d" % (uid, size, len(text)))
        if out:
            with open(os.path.join(out, "%d.eml" % uid), "wb") as f:
                f.write(text)
        print(uid, word >> 24, size, info, hashlib.sha256(text).hexdigest())


if __name__ == "__main__":
    main()
