"""The statistics files, read back with struct, have the documented layout."""
import calendar
import os
import struct
import subprocess
import sys
import tempfile

tool = sys.argv[1]
t0 = calendar.timegm((2026, 3, 4, 10, 20, 10))
with tempfile.TemporaryDirectory() as folder:
    subprocess.run([tool, folder, str(t0)], check=True, timeout=60)

    def read(name):
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()

    index = {}
    for line in read("emailmeta.dat").decode().splitlines():
        name, kind, offsets = line.split(":")
        index[name] = (int(kind), [int(x) for x in offsets.split(",")])
    expect_index = {
        "single": (0, [12]),
        "combo": (4, [16, 12, 12, 12]),
        "second": (4, [20, 12 + 4 + 4 * 288, 12 + 4 + 4 * 168, 12 + 4 + 4 * 120]),
    }
    if index != expect_index:
        sys.exit("index %r" % index)

    def check(file, slot_length, slot_count, start, records):
        data = read(file)
        size = max([12] + [off + length for off, length in records])
        if len(data) != size:
            sys.exit("%s: %d bytes, want %d" % (file, len(data), size))
        header = struct.unpack_from("<iii", data, 0)
        if header != (slot_length, slot_count, start):
            sys.exit("%s: header %r" % (file, header))
        return data

    total = check("email.dat", 0, 0, t0, [(12, 4), (16, 4), (20, 4)])
    if struct.unpack_from("<iii", total, 12) != (41, 12, 2):
        sys.exit("totals %r" % (struct.unpack_from("<iii", total, 12),))

    day_start = calendar.timegm((2026, 3, 4, 0, 0, 0))
    periods = [
        ("emailmin.dat", 300, 288, calendar.timegm((2026, 3, 4, 10, 25, 0)), 1),
        ("emailhour.dat", 3600, 168, calendar.timegm((2026, 3, 4, 10, 0, 0)), 2),
        ("emailday.dat", 86400, 120, day_start, 3),
    ]
    for file, length, count, start, column in periods:
        record = 4 + 4 * count
        combo_off = index["combo"][1][column]
        second_off = index["second"][1][column]
        data = check(file, length, count, start, [(combo_off, record), (second_off, record)])
        for name, off, current, before in (("combo", combo_off, 7, 5), ("second", second_off, 2, 0)):
            cur = struct.unpack_from("<i", data, off)[0]
            ring = struct.unpack_from("<%di" % count, data, off + 4)
            if not 0 <= cur < count:
                sys.exit("%s %s: index %d" % (file, name, cur))
            if length == 300:
                got = (ring[cur], ring[cur - 1])
                want = (current, before)
            else:
                got = (ring[cur],)
                want = (current + before,)
            if got != want or sum(ring) != current + before:
                sys.exit("%s %s: ring %r at %d" % (file, name, got, cur))
print("ok")
