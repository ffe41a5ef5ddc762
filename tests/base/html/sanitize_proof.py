"""Feeds hostile and ordinary markup through the feed sanitiser (the tool
named on the command line) and reads each output with Python's html.parser.

Hostile rows: the output holds no element or attribute outside the
allowlist and no URL with a scheme other than http, https, ftp or mailto.
Ordinary rows: the output keeps the listed elements, attributes and text."""
import html.parser
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testutil"))
from batch_requests import BatchHelper  # noqa: E402

ELEMENTS = set("""a abbr b big blockquote br caption cite code dd del div dl dt em
figcaption figure h1 h2 h3 h4 h5 h6 hr i img ins kbd li mark ol p pre q s samp small
span strike strong sub sup table tbody td tfoot th thead tr tt u ul var""".split())
GLOBAL = {"title", "lang", "dir"}
ATTRIBUTES = {"a": {"href"}, "img": {"src", "alt", "width", "height"}, "blockquote": {"cite"},
              "q": {"cite"}, "del": {"cite", "datetime"}, "ins": {"cite", "datetime"},
              "td": {"colspan", "rowspan"}, "th": {"colspan", "rowspan"}, "ol": {"start"}}
URLS = {"href", "src", "cite"}
SCHEMES = {"http", "https", "ftp", "mailto"}


class Reader(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags = []  # (name, {attribute: value})
        self.text = []
        self.other = []  # comments, declarations, processing instructions

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))

    def handle_startendtag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))

    def handle_data(self, data):
        self.text.append(data)

    def handle_comment(self, data):
        self.other.append("comment " + data)

    def handle_decl(self, decl):
        self.other.append("decl " + decl)

    def handle_pi(self, data):
        self.other.append("pi " + data)

    def unknown_decl(self, data):
        self.other.append("decl " + data)


def read(markup):
    reader = Reader()
    reader.feed(markup)
    reader.close()
    return reader


def scheme_of(url):
    """The scheme a browser would see: blanks and controls removed."""
    cleaned = "".join(c for c in url if ord(c) > 0x20 and ord(c) != 0x7F)
    m = re.match(r"([^:/?#]*):", cleaned)
    return m.group(1).lower() if m else None


def sanitise(tool, markup):
    return tool.run("--hex", markup.encode("utf-8").hex()).decode("utf-8")


URL_FORMS = [
    "javascript:alert(1)", "JaVaScRiPt:alert(1)", " \t javascript:alert(1)",
    "java&Tab;script:alert(1)", "java&NewLine;script:alert(1)", "java&#9;script:alert(1)",
    "java&#x0A;script:alert(1)", "java&#x0000D;script:alert(1)", "&#106;avascript:alert(1)",
    "&#x6A;&#x61;vascript&colon;alert(1)", "javascript&#58;alert(1)", "jav\x01ascript:alert(1)",
    "vbscript:msgbox(1)", "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==",
    "DATA&colon;text/html,<script>alert(1)</script>", "livescript:x", "&Tab;javascript:x",
    "javascript&#0058alert(1)",
]

HOSTILE = []
for form in URL_FORMS:
    for quote in ('"', "'", ""):
        value = form if quote else form.replace(" ", "").replace("\t", "")
        HOSTILE += [
            f"<a href={quote}{value}{quote}>link</a>",
            f"<img src={quote}{value}{quote} alt=x>",
            f"<blockquote cite={quote}{value}{quote}>q</blockquote>",
            f"<q cite={quote}{value}{quote}>q</q><ins cite={quote}{value}{quote}>i</ins>",
        ]
HOSTILE += [
    '<img src=x onerror=alert(1)>', '<IMG SRC=x ONERROR="alert(1)">', '<body onload=alert(1)>t',
    '<a href="http://ok/" onmouseover="alert(1)" style="x:expression(alert(1))">t</a>',
    '<p style="background:url(javascript:alert(1))">s</p>',
    '<div style="width: expression(alert(1))">d</div>',
    '<meta http-equiv="refresh" content="0;url=javascript:alert(1)">',
    '<base href="javascript:alert(1)//"><a href="x">t</a>', '<link rel=stylesheet href=//evil/x.css>',
    '<noscript><p title="</noscript><img src=x onerror=alert(1)>">', '<button formaction=javascript:x>b</button>',
    '<isindex action=javascript:alert(1) type=image>', '<unknown onclick=x>u</unknown>', '<x-y z=1>t</x-y>',
    '<svg><set attributeName="onload" to="alert(1)"/></svg>',
    '<svg><animate attributeName=href values=javascript:alert(1) /><a><text>t</text></a></svg>',
    '<svg onload=alert(1)><script>alert(1)</script></svg>',
    '<math><maction actiontype="statusline#http://x" xlink:href="javascript:alert(1)">m</maction></math>',
    '<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>', '<svg></p><style><a id="</style><img src=1 onerror=alert(1)>">',
    '<!-- <script>alert(1)</script> -->t', '<!--[if IE]><script>alert(1)</script><![endif]-->t',
    '<!--[if gte IE 4]><SCRIPT>alert(1);</SCRIPT><![endif]-->', '<![CDATA[<script>alert(1)</script>]]>',
    '<!DOCTYPE html><?xml-stylesheet href="x"?>t', '<scr<script>ipt>alert(1)</script>',
    '<script>alert(1)', '<a href="javascript:alert(1)', '<a href=javascript:alert(1) ', '<img src="x" onerror="a',
    '<a href="http://ok/"<img src=x onerror=alert(1)>', '<b><i>mis</b>nested</i>', '<table><a href=javascript:x>t</a><tr><td>c',
    '<p><table><tr><td><form><input onfocus=alert(1) autofocus></form>', '<iframe src=javascript:alert(1)></iframe>',
    '<object data=javascript:alert(1)>', '<embed src=javascript:alert(1)>', '<form action=javascript:alert(1)><input type=submit>',
    '<template><img src=x onerror=alert(1)></template>', '<textarea></textarea><img src=x onerror=alert(1)>',
    '<title><img src=x onerror=alert(1)></title>', '<style><img src=x onerror=alert(1)></style>',
    '<xmp><img src=x onerror=alert(1)></xmp>', '<plaintext><img src=x onerror=alert(1)>',
    '<a href="http://x" target=_blank rel=opener id=i class=c name=n>t</a>', '<img src=http://x/a.png srcset="javascript:x 1x">',
    '<img """><script>alert(1)</script>">', '<img src=`javascript:alert(1)`>', '<a/href="javascript:alert(1)">t</a>',
    '<a href="\x00javascript:alert(1)">t</a>', '<a href="&#0;javascript:alert(1)">t</a>', '<select><option><img src=x onerror=x>',
    '<frameset onload=alert(1)>', '<video><source onerror=alert(1)>', '<details open ontoggle=alert(1)>',
    '<marquee onstart=alert(1)>m</marquee>', '<keygen autofocus onfocus=alert(1)>', '<td background=javascript:x>t',
]

ORDINARY = [
    ('<p>Read <a href="http://example.com/story?id=42&amp;ref=rss" title="The story">more</a>.</p>',
     [("p", {}), ("a", {"href": "http://example.com/story?id=42&ref=rss", "title": "The story"})], "Read more."),
    ('<img src="https://img.example.com/a.jpg" alt="A photo" width="300" height="200">',
     [("img", {"src": "https://img.example.com/a.jpg", "alt": "A photo", "width": "300", "height": "200"})], ""),
    ('<ul><li>one</li><li>two</li></ul><ol start="3"><li>three</li></ol>',
     [("ul", {}), ("li", {}), ("li", {}), ("ol", {"start": "3"}), ("li", {})], "onetwothree"),
    ('<table><thead><tr><th colspan="2">Votes</th></tr></thead><tbody><tr><td>for</td><td rowspan="1">7</td></tr></tbody></table>',
     [("table", {}), ("thead", {}), ("tr", {}), ("th", {"colspan": "2"}), ("tbody", {}), ("tr", {}), ("td", {}),
      ("td", {"rowspan": "1"})], "Votesfor7"),
    ('<blockquote cite="http://x.org/q">Said <q>this</q></blockquote>',
     [("blockquote", {"cite": "http://x.org/q"}), ("q", {})], "Said this"),
    ('<p>7&ndash;2, &euro;4.2m for caf&eacute;s &amp; roads, &quot;modest&quot; &lt;ok&gt;</p>',
     [("p", {})], "7\u20132, \u20ac4.2m for caf\u00e9s & roads, \"modest\" <ok>"),
    ('<p>Gr\u00fc\u00dfe aus M\u00fcnchen \u2014 \u65e5\u672c\u8a9e \U0001F600</p>',
     [("p", {})], "Gr\u00fc\u00dfe aus M\u00fcnchen \u2014 \u65e5\u672c\u8a9e \U0001F600"),
    ('<a href="mailto:desk@example.com?subject=Tip">mail</a> <a href="/local/page.html#top">rel</a> '
     '<a href="ftp://files.example.com/x.zip">ftp</a> <a href="?page=2">next</a>',
     [("a", {"href": "mailto:desk@example.com?subject=Tip"}), ("a", {"href": "/local/page.html#top"}),
      ("a", {"href": "ftp://files.example.com/x.zip"}), ("a", {"href": "?page=2"})], "mail rel ftp next"),
    ('<h2>Head</h2><pre><code>x &lt; y</code></pre><hr><p><em>e</em> <strong>s</strong> <sub>2</sub><sup>3</sup></p>',
     [("h2", {}), ("pre", {}), ("code", {}), ("hr", {}), ("p", {}), ("em", {}), ("strong", {}), ("sub", {}), ("sup", {})],
     "Headx < ye s 23"),
    ('<figure><img src="a.png" alt=""><figcaption>Cap</figcaption></figure><del datetime="2026-01-01">old</del><ins>new</ins>',
     [("figure", {}), ("img", {"src": "a.png", "alt": ""}), ("figcaption", {}), ("del", {"datetime": "2026-01-01"}),
      ("ins", {})], "Capoldnew"),
    ('<span lang="fr" dir="ltr">bonjour</span><br><abbr title="HyperText">HTML</abbr>',
     [("span", {"lang": "fr", "dir": "ltr"}), ("br", {}), ("abbr", {"title": "HyperText"})], "bonjourHTML"),
]


def check_hostile(markup, out):
    faults = []
    reader = read(out)
    for tag, attrs in reader.tags:
        if tag not in ELEMENTS:
            faults.append(f"element {tag}")
            continue
        for name, value in attrs.items():
            if name not in GLOBAL and name not in ATTRIBUTES.get(tag, set()):
                faults.append(f"attribute {tag}.{name}")
            elif name in URLS:
                scheme = scheme_of(value or "")
                if scheme is not None and scheme not in SCHEMES:
                    faults.append(f"URL {value!r}")
    if reader.other:
        faults.append(f"markup {reader.other!r}")
    return faults


def main():
    tool = BatchHelper(sys.argv[1])
    failures = 0
    for markup in HOSTILE:
        out = sanitise(tool, markup)
        faults = check_hostile(markup, out)
        if faults:
            failures += 1
            print(f"HOSTILE {markup!r} -> {out!r}: {faults}")
    for markup, tags, text in ORDINARY:
        out = sanitise(tool, markup)
        reader = read(out)
        if reader.tags != tags or "".join(reader.text) != text:
            failures += 1
            print(f"ORDINARY {markup!r} -> {out!r}: {reader.tags} {''.join(reader.text)!r}")
    tool.close()
    if failures:
        print(f"{failures} rows failed")
        return 1
    print("all rows hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
