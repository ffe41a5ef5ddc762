"""Folders built by our code, read back by folder_reader.py and by our own
code: both must give the input texts byte for byte, compressed and not, and
the uncompressed store must place records exactly as the layout says.

usage: folder_check.py FOLDER_TOOL
"""
import math
import os
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
READER = os.path.join(HERE, "folder_reader.py")
PIECE = 131064
SENDER = len("s@example.com")


def run(*args):
    out = subprocess.run(list(args), capture_output=True, timeout=300)
    if out.returncode != 0:
        sys.exit("%s failed: %s" % (args, out.stderr.decode(errors="replace")))
    return out.stdout.decode()


def main():
    for compress in (0, 1):
        with tempfile.TemporaryDirectory() as root:
            folder = os.path.join(root, "box") + "/"
            inputs = os.path.join(root, "in")
            ours = os.path.join(root, "ours")
            theirs = os.path.join(root, "theirs")
            for d in (inputs, ours, theirs):
                os.mkdir(d)
            built = run(TOOL, "build", folder, str(compress), inputs)
            run(TOOL, "dump", folder, ours)
            listing = run("/usr/bin/python3", READER, folder, theirs)
            names = sorted(os.listdir(inputs))
            assert len(names) == 4 and len(listing.splitlines()) == 4, (names, listing)
            expected_next = 1
            for name in names:
                uid = name.split(".")[0]
                with open(os.path.join(inputs, name), "rb") as f:
                    text = f.read()
                for where in (ours, theirs):
                    with open(os.path.join(where, uid + ".eml"), "rb") as f:
                        assert f.read() == text, (compress, where, uid)
                for at in range(0, len(text), PIECE):
                    piece = min(PIECE, len(text) - at)
                    expected_next += math.ceil((21 + SENDER + piece) / 512)
            if compress == 0:
                assert built.strip() == "next free block %d" % expected_next, (built, expected_next)
    print("ok")


if __name__ == "__main__":
    main()
