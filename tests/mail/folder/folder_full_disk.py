"""Runs `folder_tool fulldisk` on a 1 MiB tmpfs mounted in a mount namespace
of its own (unshare -m; needs root) and checks that the failure was logged
with the system's text. Exits 77 (skipped) where no namespace can be made.

usage: folder_full_disk.py FOLDER_TOOL
"""
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]


def main():
    with tempfile.TemporaryDirectory() as root:
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
        if probe.returncode != 0:
            print("no mount namespace here: skipped")
            sys.exit(77)
        script = 'mount -t tmpfs -o size=1m,mode=0700 tmpfs "$0" && exec "$1" fulldisk "$0"'
        out = subprocess.run(["unshare", "-m", "sh", "-c", script, root, TOOL], capture_output=True, timeout=300)
        text = out.stdout.decode(errors="replace")
        print(text)
        print(out.stderr.decode(errors="replace"), file=sys.stderr)
        assert out.returncode == 0, out.returncode
        assert "No space left on device" in text, "the log does not name the cause"
        assert text.strip().endswith("ok")
    print("passed")


if __name__ == "__main__":
    main()
