#!/usr/bin/python3
"""MB/s of text extraction with html.parser (the usual Python way: collect
data outside script and style) on the same input as BM_HtmlToText:
feed_fragment.html repeated 200 times."""
import os
import time
from html.parser import HTMLParser

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "feed_fragment.html"), encoding="latin-1") as f:
    text = f.read() * 200


class Extractor(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []
        self.skip = 0

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "style"):
            self.skip += 1
        elif tag in ("br", "p", "tr", "div"):
            self.parts.append("\n")

    def handle_endtag(self, tag):
        if tag in ("script", "style") and self.skip:
            self.skip -= 1

    def handle_data(self, data):
        if not self.skip:
            self.parts.append(data)


rounds = 50
start = time.perf_counter()
for _ in range(rounds):
    p = Extractor()
    p.feed(text)
    p.close()
    " ".join("".join(p.parts).split())
elapsed = time.perf_counter() - start
print(f"python html.parser: {rounds * len(text) / elapsed / 1e6:,.2f} MB/s")
