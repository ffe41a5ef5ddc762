#!/usr/bin/env python3
"""Stories kept when one fault is put into the middle story of real-shaped
feeds, for two feed_dump builds side by side:
    fault_figure.py <feed_dump before> <feed_dump after> <feed file>...
Each fault class is put into the story at the middle of the feed (or, for
the last two, around the items and before the root); the table gives, per
class, the stories kept over all feeds before and after, and the whole."""
import json
import re
import subprocess
import sys
import tempfile

CONTENT_TIME = "1797076800"
WARNING = (b"<br />\n<b>Notice</b>: Undefined index: id in <b>/www/feed.php</b> "
           b"on line <b>4</b><br />\n")


def story_starts(body):
    return [m.start() for m in re.finditer(rb"<(item|entry)[\s>/]", body)]


def in_title(text):
    """Puts text right after the middle story's title start tag."""
    def inject(body, start):
        m = re.compile(rb"<title[^>]*>").search(body, start)
        return body[:m.end()] + text + body[m.end():]
    return inject


def after_start_tag(text):
    def inject(body, start):
        end = body.index(b">", start) + 1
        return body[:end] + text + body[end:]
    return inject


def without_end_tag(body, start):
    m = re.compile(rb"</(item|entry)>").search(body, start)
    return body[:m.start()] + body[m.end():]


def around_items(body, start):
    first = story_starts(body)[0]
    return body[:first] + b"<itunes:category text='Technology'>\n" + body[first:]


def before_root(body, start):
    return WARNING + body


CLASSES = [
    ("'<' in a title", in_title(b"a < b ")),
    ("<b> left open in a title", in_title(b"<b>bold ")),
    ("<br> left open in a title", in_title(b"line<br>")),
    ("a control character", in_title(b"a\x01b ")),
    ("a NUL", in_title(b"a\x00b ")),
    ("an unquoted attribute", after_start_tag(b"<x a=b/>")),
    ("a duplicate attribute", after_start_tag(b'<x a="1" a="2"/>')),
    ("a missing end tag", without_end_tag),
    ("an unknown entity", in_title(b"a &bogus; b ")),
    ("an element left open around the items", around_items),
    ("a warning before the root", before_root),
]


def count(dump, body):
    with tempfile.NamedTemporaryFile(suffix=".xml") as f:
        f.write(body)
        f.flush()
        out = subprocess.run([dump, CONTENT_TIME, f.name], capture_output=True).stdout
    return len(json.loads(out.decode("utf-8", "replace"))["stories"])


def main():
    before, after, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    feeds = []
    for name in files:
        body = open(name, "rb").read()
        starts = story_starts(body)
        whole = count(after, body)
        if len(starts) >= 3 and whole == len(starts) and count(before, body) == whole:
            feeds.append((name, body, starts))
    total = sum(len(s) for _, _, s in feeds)
    print(f"{len(feeds)} feeds, {total} stories; fault in the middle story of each")
    print(f"| fault | stories | kept before | kept after |")
    print(f"|---|---|---|---|")
    sums = [0, 0, 0]
    for what, inject in CLASSES:
        kept = [0, 0]
        for name, body, starts in feeds:
            faulty = inject(body, starts[len(starts) // 2])
            kept[0] += count(before, faulty)
            kept[1] += count(after, faulty)
        sums = [sums[0] + total, sums[1] + kept[0], sums[2] + kept[1]]
        print(f"| {what} | {total} | {kept[0]} | {kept[1]} |")
    print(f"| all | {sums[0]} | {sums[1]} | {sums[2]} |")


if __name__ == "__main__":
    main()
