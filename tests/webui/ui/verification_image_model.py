#!/usr/bin/python3
"""The verification image against pngcheck, PIL and a model of its drawing.

The tool draws with given random numbers; the model replays the same numbers
to place the border, the grid lines with their greys and the characters (the
glyphs of gd's 6x13 small font, read from libgd), and every pixel must match.
Without given numbers the image must still be a valid grey 120x32 PNG.
"""
import os
import random
import subprocess
import sys
import tempfile

import ctypes

from PIL import Image

tool = sys.argv[1]
failures = []


class GdFont(ctypes.Structure):
    _fields_ = [("nchars", ctypes.c_int), ("offset", ctypes.c_int), ("w", ctypes.c_int), ("h", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_char))]


_gd = ctypes.CDLL("libgd.so.3")
_gd.gdFontGetSmall.restype = ctypes.POINTER(GdFont)
SMALL_FONT = _gd.gdFontGetSmall().contents


def draw(folder, name, width, height, code, draws):
    path = os.path.join(folder, name + ".png")
    args = [tool, path, str(width), str(height), code] + [str(d) for d in draws]
    result = subprocess.run(args, capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout.strip(), result.stderr.strip(), path


def grid_model(width, height, code, draws):
    it = iter(draws)
    img = [[255] * width for _ in range(height)]
    vertical = 20 + next(it) % 10
    for x in range(width):
        img[0][x] = img[height - 1][x] = 0xD0
    for y in range(height):
        img[y][0] = img[y][width - 1] = 0xD0
    for k in range(vertical):
        grey = ((next(it) % 32) - 48) % 256
        x = k * (width - 1) // vertical
        for y in range(height):
            img[y][x] = grey
    horizontal = next(it) % 2 + 5
    for k in range(horizontal):
        grey = ((next(it) % 32) - 48) % 256
        y = k * (height - 1) // horizontal
        for x in range(width):
            img[y][x] = grey
    chars = []
    for i, c in enumerate(code):
        grey = next(it) % 192
        x = int(next(it) % 14 + i * (width - 20) / len(code) + 15 - 7)
        y = next(it) % (height - 14) + 2
        chars.append((c, x, y, grey))
    if next(it, None) is not None:
        raise ValueError("model left draws unused")
    return img, chars


def draw_count(width, height, code, draws):
    vertical = 20 + draws[0] % 10
    horizontal = draws[1 + vertical] % 2 + 5
    return 2 + vertical + horizontal + 3 * len(code)


def pixels_of(label, path, width, height):
    check = subprocess.run(["pngcheck", "-q", path], capture_output=True, text=True)
    if check.returncode != 0:
        failures.append(f"{label}: pngcheck: {check.stdout}{check.stderr}")
    with Image.open(path) as image:
        if image.size != (width, height):
            failures.append(f"{label}: size {image.size}, want {(width, height)}")
            return None
        rgb = image.convert("RGB")
        rows = [[rgb.getpixel((x, y)) for x in range(width)] for y in range(height)]
    for y, row in enumerate(rows):
        for x, (r, g, b) in enumerate(row):
            if not r == g == b:
                failures.append(f"{label}: pixel {(x, y)} not grey: {(r, g, b)}")
                return None
    return [[p[0] for p in row] for row in rows]


def glyph(c):
    """The pixels of gd's small font for c, read from libgd itself."""
    index = ord(c) - SMALL_FONT.offset
    if not 0 <= index < SMALL_FONT.nchars:
        return []
    w, h = SMALL_FONT.w, SMALL_FONT.h
    return [(x, y) for y in range(h) for x in range(w) if SMALL_FONT.data[(index * h + y) * w + x] != b"\x00"]


def check_model(label, width, height, code, seed):
    if isinstance(seed, int):
        rng = random.Random(seed)
        draws = [rng.randrange(0, 2**31) for _ in range(64)]
    else:
        draws = [seed[0]] * 64
    draws = draws[: draw_count(width, height, code, draws)]
    rc, out, err, path = draw(folder, label, width, height, code, draws)
    if rc != 0 or out != "0":
        failures.append(f"{label}: tool rc {rc} result {out!r} {err}")
        return
    pixels = pixels_of(label, path, width, height)
    if pixels is None:
        return
    model, chars = grid_model(width, height, code, draws)
    for c, cx, cy, grey in chars:
        for gx, gy in glyph(c):
            if 0 <= cx + gx < width and 0 <= cy + gy < height:
                model[cy + gy][cx + gx] = grey
    for y in range(height):
        for x in range(width):
            if pixels[y][x] != model[y][x]:
                failures.append(f"{label}: pixel {(x, y)} is {pixels[y][x]}, model {model[y][x]}; chars {chars}")
                return


with tempfile.TemporaryDirectory() as folder:
    check_model("six", 120, 32, "AbC7xZ", 1)
    check_model("six-other-draws", 120, 32, "WMqk8H", 7)
    check_model("empty-code-grid-only", 120, 32, "", 3)
    check_model("smallest", 21, 15, "W", 4)
    check_model("wide", 400, 60, "ABCDEFGHJK", 5)
    check_model("largest-draws", 120, 32, "MMMMMM", [2**31 - 1])
    check_model("zero-draws", 120, 32, "MMMMMM", [0])

    rc, out, err, path = draw(folder, "kernel", 120, 32, "K3mPq9", [])
    if rc != 0 or out != "0":
        failures.append(f"kernel: rc {rc} result {out!r} {err}")
    else:
        pixels = pixels_of("kernel", path, 120, 32)
        if pixels is not None and not any(v < 192 for row in pixels for v in row):
            failures.append("kernel: no character pixels")

    for label, width, height in (("h14", 120, 14), ("w20", 20, 32), ("w1025", 1025, 32), ("h1025", 120, 1025)):
        rc, out, err, path = draw(folder, label, width, height, "abc", [])
        if out != "-1" or (os.path.exists(path) and os.path.getsize(path) != 0):
            failures.append(f"{label}: result {out!r}, want -1 and no image")

for failure in failures:
    print("FAIL", failure)
sys.exit(1 if failures else 0)
