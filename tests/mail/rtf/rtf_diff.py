#!/usr/bin/python3
"""RTF to text against unrtf --text, word for word.

The inputs: the hand-written RTF fixtures, the RTF body of the TNEF fixture
(saved by tnef --save-body) and RTF that pandoc writes from the project's own
Markdown (the README and a fixture). unrtf's "###" lines and its line of
dashes are dropped; words are runs of ASCII letters and digits, so blanks,
line breaks and the bytes of non-ASCII characters do not count.

Defined differences, applied to the input both programs read and counted:
"line": \line is not in the reader's keyword table, so it becomes \par;
"field": unrtf prints a hyperlink's address in place of its text, so the
field wrapper is removed and its text stays.
Usage: rtf_diff.py HELPER SOURCE_ROOT
"""
import os
import re
import subprocess
import sys
import tempfile

HELPER, ROOT = sys.argv[1], sys.argv[2]
UNRTF, PANDOC, TNEF = "/usr/bin/unrtf", "/usr/bin/pandoc", "/usr/bin/tnef"


DIFFERENCES = {
    "line": (re.compile(rb"\\line(?![a-z])"), rb"\\par"),
    "field": (re.compile(rb'\{\\field\{\\\*\\fldinst\{HYPERLINK "[^"]*"\}\}\{\\fldrslt'), rb"{{"),
}
seen = {key: 0 for key in DIFFERENCES}


def prepared(path, folder):
    data = open(path, "rb").read()
    for key, (pattern, replacement) in DIFFERENCES.items():
        data, count = pattern.subn(replacement, data)
        seen[key] += count
    out = os.path.join(folder, "prepared-" + os.path.basename(path))
    open(out, "wb").write(data)
    return out


def words(data):
    return re.findall(rb"[A-Za-z0-9]+", data)


def unrtf_words(path):
    out = subprocess.run([UNRTF, "--text", path], capture_output=True, check=True).stdout
    lines = out.split(b"\n")
    dashes = next(i for i, line in enumerate(lines) if line.startswith(b"-----------------"))
    return words(b"\n".join(line for line in lines[dashes + 1:] if not line.startswith(b"###")))


def inputs(folder):
    fixtures = os.path.join(ROOT, "tests/fixtures/rtf")
    paths = sorted(os.path.join(fixtures, f) for f in os.listdir(fixtures) if f.endswith(".rtf"))
    if os.access(TNEF, os.X_OK):
        saved = os.path.join(folder, "tnef")
        os.mkdir(saved)
        subprocess.run([TNEF, "-C", saved, "--save-body", "--overwrite",
                        os.path.join(ROOT, "tests/fixtures/tnef/two_files.tnef")], check=True)
        paths += sorted(os.path.join(saved, f) for f in os.listdir(saved) if f.endswith(".rtf"))
    for markdown in (os.path.join(ROOT, "README.md"), os.path.join(fixtures, "sample.md")):
        out = os.path.join(folder, os.path.basename(markdown) + ".rtf")
        subprocess.run([PANDOC, "-s", "-t", "rtf", markdown, "-o", out], check=True)
        paths.append(out)
    return paths


def main():
    for tool in (UNRTF, PANDOC):
        if not os.access(tool, os.X_OK):
            print(f"{tool} not installed")
            return 77
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for original in inputs(folder):
            path = prepared(original, folder)
            run = subprocess.run([HELPER, path], capture_output=True, check=True)
            ours, theirs = words(run.stdout), unrtf_words(path)
            name = os.path.basename(original)
            if run.stderr.strip() != b"result 0":
                print(f"{name}: {run.stderr.decode().strip()}")
                failures += 1
            if ours != theirs:
                at = next((i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b), min(len(ours), len(theirs)))
                print(f"{name}: words differ at {at}: ours {ours[at:at + 8]} unrtf {theirs[at:at + 8]}")
                failures += 1
            else:
                print(f"{name}: {len(ours)} words equal")
    for key, count in seen.items():
        print(f"difference {key}: {count}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
