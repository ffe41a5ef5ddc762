"""Compares the helper's TNEF expansion with Debian's tnef.

For every fixture the helper's folder and `tnef -C DIR --overwrite` must be
equal under `diff -r`, and the names the helper lists must be those of
`tnef -t` up to the first attachment without a title (tnef goes on past it
and calls it tnef-tmp; we stop there). Content types come from the
extension map. Usage: tnef_diff.py HELPER FIXTURE_DIR
"""
import os
import subprocess
import sys
import tempfile

TNEF = "/usr/bin/tnef"
TYPES = {"txt": "text/plain", "bin": "application/octet-stream"}


def main(helper, fixtures):
    if not os.access(TNEF, os.X_OK):
        print("tnef not installed")
        return 77
    failures = 0
    names = sorted(n for n in os.listdir(fixtures) if n.endswith(".tnef"))
    for name in names:
        path = os.path.join(fixtures, name)
        with tempfile.TemporaryDirectory() as tmp:
            ours, theirs = os.path.join(tmp, "a"), os.path.join(tmp, "b")
            os.mkdir(ours)
            os.mkdir(theirs)
            subprocess.run([helper, "--expand", path, ours], check=True)
            subprocess.run([TNEF, "-C", theirs, "--overwrite", path], check=True)
            listed = subprocess.run([helper, "--list", path], check=True, capture_output=True,
                                    text=True).stdout.splitlines()
            tool = subprocess.run([TNEF, "-t", path], check=True, capture_output=True,
                                  text=True).stdout.splitlines()
            titles = []
            for line in tool:
                title = line.split("\t|\t")[0]
                if not title:
                    # tnef writes a nameless file as tnef-tmp; we stop at it
                    os.remove(os.path.join(theirs, "tnef-tmp"))
                    later = [t.split("\t|\t")[0] for t in tool[tool.index(line) + 1:]]
                    for rest in later:
                        os.remove(os.path.join(theirs, rest))
                    break
                titles.append(title)
            got = [line.split("\t")[0] for line in listed]
            if got != titles:
                print(f"{name}: names {got} != tnef -t {titles}")
                failures += 1
            for line in listed:
                file_name, content_type = line.split("\t", 1)
                want = TYPES.get(file_name.rsplit(".", 1)[-1], "application/octet-stream")
                if content_type != want:
                    print(f"{name}: {file_name} has type {content_type!r}, want {want}")
                    failures += 1
            diff = subprocess.run(["diff", "-r", ours, theirs], capture_output=True, text=True)
            if diff.returncode != 0:
                print(f"{name}: diff -r\n{diff.stdout}{diff.stderr}")
                failures += 1
            else:
                print(f"{name}: {len(got)} files equal")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
