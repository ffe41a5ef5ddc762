#!/usr/bin/python3
"""Writes the fixed benchmark set of feeds into this folder: 80 feeds of the
fixture shapes (RSS 0.91, RSS 2.0 with the content module, RSS 1.0, Atom 0.3
and 1.0; UTF-8, ISO-8859-1, windows-1251 and undeclared windows-1252), about
1 MB together. Every item has a title and a link. Deterministic: running it
again writes the same files.

Usage: make_feeds.py [folder]
"""
import os
import random
import sys

WORDS = ("market budget weather council school river bridge museum festival council election team match "
         "season report storm harbour railway station garden library hospital science research energy "
         "water city village mountain forest coast winter summer music theatre film award").split()
LATIN = ["caf\u00e9", "na\u00efve", "d\u00e9j\u00e0", "\u00a3", "cr\u00e8me", "fa\u00e7ade"]
CYRILLIC = ["\u043d\u043e\u0432\u043e\u0441\u0442\u0438", "\u043f\u043e\u0433\u043e\u0434\u0430",
            "\u0433\u043e\u0440\u043e\u0434", "\u0448\u043a\u043e\u043b\u0430"]
QUOTES = ["\u201cquoted\u201d", "it\u2019s", "\u2013", "\u20ac"]


def words(rng, n, extra=()):
    pool = list(WORDS) + list(extra)
    return " ".join(rng.choice(pool) for _ in range(n))


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def rfc822(rng):
    day = rng.randint(1, 12)
    return f"{['Tue','Wed','Thu','Fri','Sat','Sun','Mon'][day % 7]}, {day:02d} Dec 2026 " \
           f"{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}:00 GMT"


def iso(rng):
    return f"2026-12-{rng.randint(1, 12):02d}T{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}:00Z"


def rss2(rng, n, extra=()):
    items = []
    for i in range(n):
        body = f"<p>{esc(words(rng, 40, extra))}</p><p><img src=\"http://example.org/i/{i}.jpg\"> " \
               f"{esc(words(rng, 30, extra))}</p>"
        items.append(
            f"<item><title>{esc(words(rng, 6, extra).capitalize())}</title>"
            f"<link>http://example.org/news/{rng.randint(1, 10**6)}</link>"
            f"<description>{esc(words(rng, 25, extra))}</description>"
            f"<content:encoded><![CDATA[{body}]]></content:encoded>"
            f"<dc:date>{iso(rng)}</dc:date><guid isPermaLink=\"false\">id-{rng.randint(1, 10**9)}</guid>"
            f"<category>{rng.choice(WORDS)}</category></item>\n")
    return ("<rss version=\"2.0\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><channel><title>News</title>"
            "<link>http://example.org/</link><description>Bench feed</description>"
            f"<pubDate>{rfc822(rng)}</pubDate>\n" + "".join(items) + "</channel></rss>\n")


def rss091(rng, n, extra=()):
    items = "".join(
        f"<item><title>{esc(words(rng, 7, extra))}</title><link>http://example.org/old/{rng.randint(1, 10**6)}</link>"
        f"<description>{esc(words(rng, 50, extra))}</description></item>\n" for _ in range(n))
    return ("<rss version=\"0.91\"><channel><title>Old</title><link>http://example.org/</link>"
            f"<description>x</description><pubDate>{rfc822(rng)}</pubDate>\n{items}</channel></rss>\n")


def rdf(rng, n, extra=()):
    items = "".join(
        f"<item rdf:about=\"http://example.org/r/{i}\"><title>{esc(words(rng, 6, extra))}</title>"
        f"<link>http://example.org/r/{rng.randint(1, 10**6)}</link>"
        f"<description>{esc(words(rng, 45, extra))}</description><dc:date>{iso(rng)}</dc:date></item>\n"
        for i in range(n))
    return ("<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><channel rdf:about=\"http://example.org/\">"
            "<title>RDF</title><link>http://example.org/</link><description>x</description></channel>\n"
            f"{items}</rdf:RDF>\n")


def atom03(rng, n, extra=()):
    entries = "".join(
        f"<entry><title>{esc(words(rng, 6, extra))}</title>"
        f"<link rel=\"alternate\" type=\"text/html\" href=\"http://example.org/a/{rng.randint(1, 10**6)}\"/>"
        f"<id>tag:example.org,2026:{i}</id><issued>{iso(rng)}</issued>"
        f"<content type=\"text/html\" mode=\"escaped\">{esc('<p>' + words(rng, 50, extra) + '</p>')}</content>"
        "</entry>\n" for i in range(n))
    return ("<feed version=\"0.3\" xmlns=\"http://purl.org/atom/ns#\"><title>Atom 0.3</title>"
            f"<link rel=\"alternate\" href=\"http://example.org/\"/><modified>{iso(rng)}</modified>\n{entries}</feed>\n")


def atom10(rng, n, extra=()):
    entries = "".join(
        f"<entry><title type=\"html\">{esc(words(rng, 6, extra))}</title>"
        f"<link rel=\"replies\" href=\"http://example.org/c/{i}\"/>"
        f"<link rel=\"alternate\" href=\"http://example.org/e/{rng.randint(1, 10**6)}\"/>"
        f"<id>urn:example:{i}</id><published>{iso(rng)}</published><updated>{iso(rng)}</updated>"
        f"<summary>{esc(words(rng, 20, extra))}</summary>"
        f"<content type=\"html\">{esc('<div>' + words(rng, 40, extra) + '</div>')}</content></entry>\n"
        for i in range(n))
    return ("<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Atom 1.0</title>"
            "<link rel=\"hub\" href=\"http://hub.example.org/\"/>"
            f"<updated>{iso(rng)}</updated><id>urn:example:feed</id>\n{entries}</feed>\n")


SHAPES = [
    ("rss2", rss2, "UTF-8", ()),
    ("rss091", rss091, "UTF-8", ()),
    ("rdf", rdf, "UTF-8", ()),
    ("atom03", atom03, "utf-8", ()),
    ("atom10", atom10, "utf-8", ()),
    ("latin1", rss2, "ISO-8859-1", LATIN),
    ("cp1251", rss091, "windows-1251", CYRILLIC),
    ("cp1252", rss2, None, QUOTES),
]


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    rng = random.Random(20261212)
    for number in range(80):
        name, shape, encoding, extra = SHAPES[number % len(SHAPES)]
        text = shape(rng, rng.randint(11, 23), extra)
        if encoding is None:
            data = ("<?xml version=\"1.0\"?>\n" + text).encode("cp1252")
        else:
            data = (f"<?xml version=\"1.0\" encoding=\"{encoding}\"?>\n" + text).encode(
                "cp1251" if encoding == "windows-1251" else ("latin-1" if encoding == "ISO-8859-1" else "utf-8"))
        with open(os.path.join(folder, f"{number:02d}_{name}.xml"), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
