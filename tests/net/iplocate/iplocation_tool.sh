#!/bin/sh
# Runs the location-data builder on a CSV and reads its output with Python:
# the version line, the compressed buffer's header and the range records.
set -eu
tool=$1
csv=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$tool" "$csv" "$dir/iplocation.dat"
if "$tool" "$dir/missing.csv" "$dir/other.dat" 2>/dev/null; then
  echo "a missing CSV was accepted" >&2
  exit 1
fi
/usr/bin/python3 - "$dir/iplocation.dat" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:13] == b"Version01.00\n"
blob = data[13:]
assert blob[:8] == b"191605D2"
plain = zlib.decompress(blob[19:])
assert len(plain) == int(blob[8:18])
loc, ranges = plain.split(b"IPRanges\n", 1)
assert loc.startswith(b"Locations\n")
records = [struct.unpack("<III", ranges[i:i + 12]) for i in range(0, len(ranges), 12)]
assert records == [(16777216, 16777471, 20), (3221225984, 3221226239, 20 * 26 + 18)], records
PY
