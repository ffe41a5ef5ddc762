#!/usr/bin/python3
"""Compares the stories of every fixture feed with python3-feedparser's entries.

Usage: feedparser_diff.py <feed_dump> <fixture folder>

Texts are compared after stripping tags, decoding references and collapsing
blanks on both sides. The differences below are by design; each is asserted
where it occurs and printed with the fixtures it was met in.
"""
import calendar
import html
import json
import os
import re
import subprocess
import sys

import feedparser

# Fixed content time of the comparison: 2026-12-12 12:00:00 UTC.
CONTENT_TIME = 1797076800
CONTENT_MODULE = b"http://purl.org/rss/1.0/modules/content/"

DIFFERENCES = {
    "dropped": "items without title or link are dropped",
    "undated": "an item without (readable) date takes the channel date, capped at the content time",
    "refused": "a body declared UTF-8 with invalid bytes is refused with the parser's error (feedparser re-reads it)",
    "markup": "feedparser keeps sanitised markup where we blank tags",
    "ids": "ids other than an RSS guid (Atom id, rdf:about) are not read as guids",
    "declared": "a declared encoding is trusted: UTF-8 bytes declared ISO-8859-1 are read as windows-1252, "
                "as the web reads that label (feedparser tries UTF-8 first)",
    "cut": "a document cut short keeps the items completed before the cut; feedparser also reads the cut one "
           "(fixtures whose first line says so)",
}
# ParseFeed's answers for a body whose XML faults were read past (repaired, cut).
REPAIRED = (1, 2)
# The first line of a cut fixture whose last entry feedparser reads from the cut item.
CUT_ITEM_MARK = b"expect not the last entry, cut short"


def normalise(text):
    text = re.sub(r"<[^>]*>", " ", text or "")
    text = html.unescape(text)
    return " ".join(text.split())


def entry_time(entry):
    parsed = entry.get("published_parsed") or entry.get("updated_parsed")
    return calendar.timegm(parsed) if parsed else None


def channel_time(feed):
    parsed = feed.get("published_parsed") or feed.get("updated_parsed")
    return calendar.timegm(parsed) if parsed else None


def declared_encoding(raw):
    match = re.search(rb'<\?xml[^>]*encoding=["\']([A-Za-z0-9._-]+)["\']', raw[:200])
    return match.group(1).decode("ascii").lower() if match else None


def same_text(ours, theirs, declared, met, name):
    """Equal after normalising, or equal to feedparser's text read in the declared encoding."""
    if normalise(ours) == normalise(theirs):
        return True
    if declared in ("iso-8859-1", "latin-1"):
        # windows-1252, its five undefined bytes read as ISO-8859-1 reads them.
        misread = "".join(bytes([b]).decode("cp1252", errors="ignore") or chr(b)
                          for b in theirs.encode("utf-8"))
        if normalise(ours) == normalise(misread):
            met["declared"].add(name)
            return True
    return False


def main():
    dump, folder = sys.argv[1], sys.argv[2]
    met = {key: set() for key in DIFFERENCES}
    failures = []

    for name in sorted(os.listdir(folder)):
        if not name.endswith(".xml"):
            continue
        path = os.path.join(folder, name)
        raw = open(path, "rb").read()
        # Relative links resolve against the same URL on both sides: the
        # feed's own link stands for the URL it was fetched from.
        first = feedparser.parse(raw)
        base = first.feed.get("link") or ""
        theirs = feedparser.parse(raw, response_headers={"content-location": base}) if base else first
        command = [dump, str(CONTENT_TIME), path] + ([base] if base else [])
        ours = json.loads(subprocess.run(command, check=True, capture_output=True).stdout
                          .decode("utf-8", "replace"), strict=False)

        def fail(message):
            failures.append(f"{name}: {message}")

        if ours["result"] in REPAIRED and not ours["error"].startswith("XML repaired: "):
            fail(f"repaired ({ours['result']}) without naming the repair: {ours['error']}")
            continue
        if ours["result"] != 0 and ours["result"] not in REPAIRED:
            declared_utf8 = re.search(rb'encoding=["\']utf-8["\']', raw[:200], re.I) is not None
            if declared_utf8 and theirs.bozo and ours["error"].startswith("Error parsing XML: "):
                met["refused"].add(name)
            else:
                fail(f"refused with {ours['result']} {ours['error']}")
            continue

        expected = []
        for entry in theirs.entries:
            if not normalise(entry.get("title")) or not entry.get("link"):
                met["dropped"].add(name)
                continue
            expected.append(entry)
        if CUT_ITEM_MARK in raw.split(b"\n", 1)[0] and expected:
            met["cut"].add(name)
            cut = expected.pop()
            if any(normalise(s["title"]) == normalise(cut.title) and s["link"] == cut.link for s in ours["stories"]):
                fail(f"the cut item {cut.title!r} is a story")
        if len(expected) != len(ours["stories"]):
            fail(f"{len(ours['stories'])} stories, feedparser has {len(expected)} entries with title and link")
            continue

        declared = declared_encoding(raw)
        use_content = theirs.version.startswith("atom") or CONTENT_MODULE in raw
        undated_time = channel_time(theirs.feed)
        undated_time = CONTENT_TIME if undated_time is None else min(undated_time, CONTENT_TIME)
        for story, entry in zip(ours["stories"], expected):
            label = story["title"]
            if not same_text(story["title"], entry.title, declared, met, name):
                fail(f"title {story['title']!r} != {entry.title!r}")
            if re.search(r"<[a-zA-Z/]", entry.title):
                met["markup"].add(name)

            link = entry.link
            if story["link"] != link:
                fail(f"{label}: link {story['link']!r} != {link!r}")

            if entry.get("id") and entry.get("id") != story["guid"]:
                if story["guid"] == "" and (theirs.version.startswith("atom") or theirs.version == "rss10"):
                    met["ids"].add(name)
                else:
                    fail(f"{label}: guid {story['guid']!r} != {entry.get('id')!r}")
            elif not entry.get("id") and story["guid"]:
                fail(f"{label}: guid {story['guid']!r}, feedparser has none")

            when = entry_time(entry)
            if when is None:
                met["undated"].add(name)
                if story["time"] != undated_time:
                    fail(f"{label}: undated story at {story['date']}, channel date gives {undated_time}")
            elif story["time"] != when:
                fail(f"{label}: date {story['date']} != {when}")

            if use_content and entry.get("content"):
                description = entry.content[0].value
            else:
                description = entry.get("summary") or ""
            if re.search(r"<[a-zA-Z/]", description):
                met["markup"].add(name)
            if not same_text(story["description"], description, declared, met, name):
                fail(f"{label}: description {story['description']!r} != {description!r}")

    for key, text in DIFFERENCES.items():
        where = ", ".join(sorted(met[key])) or "not met"
        print(f"defined difference: {text}: {where}")
    for failure in failures:
        print("MISMATCH", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
