"""Differential test of compressed buffers and zip archives.

Blobs made by our code are read by Python's zlib, and blobs made by Python
with the same header are read by ours; blobs with a lying length header are
refused. Archives we write pass `unzip -t` and extract with `unzip` to the
tree they were made from; archives made by `zip -r` and by Python's zipfile
extract with ours to the same tree; an archive with a "../x" or an absolute
entry writes nothing outside the target. Usage: storage_diff.py <helper>
"""
import gzip
import io
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testutil"))
from batch_requests import BatchHelper  # noqa: E402

HELPER = BatchHelper(sys.argv[1])
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def helper(*args):
    return int(HELPER.run(*map(str, args)).decode().strip())


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def header(blob_type, length):
    if blob_type == 1:
        return b"191605D2" + b"%10d" % length + b"\0"
    return b"59662D2T" + bytes([blob_type]) + b"%10d" % length + b"\0"


def python_inflate(blob, dictionary):
    """The plain text of one of our blobs, read with Python's zlib."""
    if blob.startswith(b"191605D2"):
        blob_type, field, zero, data = 1, blob[8:18], blob[18], blob[19:]
    else:
        check(blob.startswith(b"59662D2T"), "magic word")
        blob_type, field, zero, data = blob[8], blob[9:19], blob[19], blob[20:]
    check(zero == 0, "zero byte after the length")
    inflater = zlib.decompressobj(zdict=dictionary) if dictionary else zlib.decompressobj()
    plain = inflater.decompress(data) + inflater.flush()
    check(inflater.eof and not inflater.unused_data, "one whole zlib stream")
    check(field == b"%10d" % len(plain), "length field %r for %d bytes" % (field, len(plain)))
    return blob_type, plain


def texts(rng):
    mail = read(os.path.join(os.path.dirname(__file__), "../../fixtures/storage/mail_samples/03-multipart.eml"))
    yield mail
    yield b"abc"
    yield b"x"
    yield bytes(rng.getrandbits(8) for _ in range(5000))
    yield b"\0" * 70000
    for _ in range(20):
        words = [rng.choice([b"From:", b"Subject:", b"the", b"feed", b"\r\n", b"\0", b"caf\xc3\xa9"])
                 for _ in range(rng.randint(1, 400))]
        yield b" ".join(words)


def test_blobs(work, rng):
    preset_path = os.path.join(work, "preset")
    check(helper("preset", preset_path) == 0, "preset dictionary written")
    preset = read(preset_path)
    check(len(preset) > 0, "preset dictionary not empty")
    own_path = os.path.join(work, "own-dictionary")
    own = b"Content-Type: text/plain; charset=utf-8\r\nSubject: "
    write(own_path, own)
    plain_path = os.path.join(work, "plain")
    blob_path = os.path.join(work, "blob")
    back_path = os.path.join(work, "back")

    for n, text in enumerate(texts(rng)):
        write(plain_path, text)
        for blob_type, level, dictionary in ((1, 6, None), (3, 0, preset), (6, -1, own), (6, 1, own)):
            what = "text %d type %d" % (n, blob_type)
            # ours -> Python
            args = ["compress", blob_type, level, plain_path, blob_path] + ([own_path] if blob_type == 6 else [])
            check(helper(*args) == 0, what + ": compress")
            got_type, plain = python_inflate(read(blob_path), dictionary)
            check(got_type == blob_type and plain == text, what + ": Python reads our blob")
            # Python -> ours
            deflater = zlib.compressobj(9, zdict=dictionary) if dictionary else zlib.compressobj(9)
            write(blob_path, header(blob_type, len(text)) + deflater.compress(text) + deflater.flush())
            args = ["decompress", blob_path, back_path] + ([own_path] if blob_type == 6 else [])
            if os.path.exists(back_path):
                os.remove(back_path)
            check(helper(*args) == 0 and read(back_path) == text, what + ": we read Python's blob")

    # lying length headers are refused and nothing is written
    text = b"lying headers " * 400
    packed = zlib.compress(text)
    for stored in (len(text) - 300, len(text) - 1, len(text) + 1, len(text) * 1000, 9999999999, 0):
        write(blob_path, header(1, stored) + packed)
        if os.path.exists(back_path):
            os.remove(back_path)
        result = helper("decompress", blob_path, back_path)
        check(result < 0 and not os.path.exists(back_path), "stored length %d refused (%d)" % (stored, result))

    # gzip members from Python
    for name, text in (("", b"gzip me " * 100), ("notes.txt", b"\x00\x01 binary"), ("n", b"")):
        buffer = io.BytesIO()
        with gzip.GzipFile(filename=name, mode="wb", fileobj=buffer, mtime=0) as f:
            f.write(text)
        write(blob_path, buffer.getvalue())
        if os.path.exists(back_path):
            os.remove(back_path)
        result = helper("gunzip", blob_path, back_path)
        check(result == 0 and read(back_path) == text, "gunzip of %r" % name)


def make_tree(root, rng):
    files = {
        "a.txt": b"alpha\n",
        "empty.bin": b"",
        "sub/b.txt": b"beta " * 1000,
        "sub/deeper/c.bin": bytes(rng.getrandbits(8) for _ in range(70000)),
        "sub/deeper/d.txt": b"delta\r\n",
        "space in name.txt": b"blanks",
    }
    for name, data in files.items():
        write(os.path.join(root, name), data)
    os.makedirs(os.path.join(root, "empty-folder"))


def same_tree(a, b):
    return subprocess.run(["diff", "-r", a, b], capture_output=True).returncode == 0


def test_archives(work, rng):
    tree = os.path.join(work, "tree")
    make_tree(tree, rng)

    # ours -> unzip and Python
    ours = os.path.join(work, "ours.zip")
    check(helper("zip", ours, tree) == 0, "zip a tree")
    check(subprocess.run(["unzip", "-tq", ours], capture_output=True).returncode == 0, "unzip -t accepts ours")
    out = os.path.join(work, "unzipped")
    check(subprocess.run(["unzip", "-q", ours, "-d", out], capture_output=True).returncode == 0, "unzip extracts")
    check(same_tree(tree, out), "unzip gives the tree back")
    with zipfile.ZipFile(ours) as z:
        check(z.testzip() is None, "Python's zipfile finds no bad CRC")
        check(z.read("sub/b.txt") == b"beta " * 1000, "Python reads an entry")

    # zip -r -> ours
    theirs = os.path.join(work, "theirs.zip")
    subprocess.run(["zip", "-rq", theirs, "."], cwd=tree, check=True)
    out = os.path.join(work, "extracted-zip")
    check(helper("unzip", theirs, out) == 0, "we extract zip -r's archive")
    check(same_tree(tree, out), "zip -r's archive gives the tree back")

    # Python's zipfile, stored and deflated -> ours
    python_zip = os.path.join(work, "python.zip")
    with zipfile.ZipFile(python_zip, "w") as z:
        for root, dirs, files in os.walk(tree):
            for d in dirs:
                path = os.path.join(root, d)
                z.write(path, os.path.relpath(path, tree) + "/")
            for name in files:
                path = os.path.join(root, name)
                method = zipfile.ZIP_STORED if len(name) % 2 else zipfile.ZIP_DEFLATED
                z.write(path, os.path.relpath(path, tree), compress_type=method)
    out = os.path.join(work, "extracted-python")
    check(helper("unzip", python_zip, out) == 0, "we extract Python's archive")
    check(same_tree(tree, out), "Python's archive gives the tree back")

    # entries that would leave the target are refused; nothing lands outside
    for bad in ("../x", "sub/../../x", "/tmp/vireloft-storage-escape-x"):
        case = tempfile.mkdtemp(dir=work)
        archive = os.path.join(case, "bad.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("fine.txt", b"fine")
            z.writestr(zipfile.ZipInfo(bad), b"escaped")
        target = os.path.join(case, "target", "inner")
        result = helper("unzip", archive, target)
        check(result == -11, "entry %r refused (%d)" % (bad, result))
        written = sorted(os.path.relpath(os.path.join(r, f), case) for r, _, fs in os.walk(case) for f in fs)
        check(written == ["bad.zip", "target/inner/fine.txt"], "only the fine entry written for %r: %r" % (bad, written))
        check(not os.path.exists("/tmp/vireloft-storage-escape-x"), "no absolute entry written")


def main():
    rng = random.Random(20250303)
    work = tempfile.mkdtemp(prefix="vireloft-storage-")
    try:
        test_blobs(work, rng)
        test_archives(work, rng)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    HELPER.close()
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("all storage comparisons agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
