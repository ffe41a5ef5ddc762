"""Md5Hex equals md5sum on a table of inputs."""
import subprocess
import sys

tool = sys.argv[1]
inputs = [
    b"",
    b"a",
    b"The quick brown fox jumps over the lazy dog",
    b"\x00\x01\x02\xff\xfe binary with NUL",
    bytes(range(256)) * 3,
    b"x" * 55, b"x" * 56, b"x" * 64, b"x" * 65,  # padding boundaries
    "caf\u00e9 \u65e5\u672c".encode("utf-8"),
]
for data in inputs:
    ours = subprocess.run([tool, "md5"], input=data, capture_output=True, check=True, timeout=30)
    ref = subprocess.run(["md5sum"], input=data, capture_output=True, check=True, timeout=30)
    want = ref.stdout.split()[0]
    got = ours.stdout.strip()
    if got != want:
        sys.exit("md5 of %r: %s != %s" % (data[:20], got, want))
print("ok")
