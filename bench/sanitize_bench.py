#!/usr/bin/python3
"""MB/s of Python's bleach (Debian python3-bleach) cleaning the same input
as BM_SanitizeFeedHtml: feed_fragment.html repeated to 1 MB, with the same
element and attribute allowlist."""
import os
import time

import bleach

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "feed_fragment.html"), encoding="utf-8") as f:
    fragment = f.read()
text = ""
while len(text.encode("utf-8")) < 1 << 20:
    text += fragment
size = len(text.encode("utf-8"))

tags = """a abbr b big blockquote br caption cite code dd del div dl dt em figcaption
figure h1 h2 h3 h4 h5 h6 hr i img ins kbd li mark ol p pre q s samp small span strike
strong sub sup table tbody td tfoot th thead tr tt u ul var""".split()
common = ["title", "lang", "dir"]
attributes = {t: list(common) for t in tags}
attributes["a"] += ["href"]
attributes["img"] += ["src", "alt", "width", "height"]
for t in ("blockquote", "q"):
    attributes[t] += ["cite"]
for t in ("del", "ins"):
    attributes[t] += ["cite", "datetime"]
for t in ("td", "th"):
    attributes[t] += ["colspan", "rowspan"]
attributes["ol"] += ["start"]

rounds = 3
start = time.perf_counter()
for _ in range(rounds):
    bleach.clean(text, tags=tags, attributes=attributes, protocols=["http", "https", "ftp", "mailto"], strip=True,
                 strip_comments=True)
elapsed = time.perf_counter() - start
print(f"bleach.clean: {size * rounds / elapsed / 1e6:.2f} MB/s ({size} bytes, {rounds} rounds)")
