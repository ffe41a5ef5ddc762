# Checks written pages and page mails with second implementations.
#   page_check.py xml FILE      xmllint, then feedparser: bozo 0; prints
#                               "title<TAB>link" per entry
#   page_check.py dates FILE    as xml; prints "title<TAB>seconds<TAB>text"
#                               per entry: the published date as feedparser
#                               reads it (seconds since 1970) and as written,
#                               which Python's RFC 822 reader must read alike
#                               with its zone; "title<TAB>-" without a date
#   page_check.py html FILE [ATTRS]  html5lib's strict parser; no script,
#                               style, iframe, object or embed element, no on*
#                               attribute, no script URL, and with ATTRS (a
#                               comma list) no attribute outside it; prints
#                               the text
#   page_check.py mail FILE PAGE  the message text in FILE against the page
#                               bytes in PAGE; prints "to <n>"
#   page_check.py text KIND FILE  the texts of an html or xml page, or of the
#                               html body of a mail (KIND mail), each read
#                               through the charset the file declares and
#                               with references resolved; prints "charset
#                               <name>" (mail: and "subject <decoded>", "from
#                               <decoded>"), then
#                               one "text <text>" line per text node
# Exit status 0 when every check passed; the failure on stderr otherwise.
import calendar
import email
import email.policy
import email.utils
import subprocess
import sys

ALLOWED_SCHEMES = ("http", "https", "ftp", "mailto")
URL_ATTRIBUTES = ("href", "src", "action", "formaction", "data", "cite", "poster", "background")
FORBIDDEN = ("script", "style", "iframe", "object", "embed", "frame", "frameset", "applet", "svg", "math")


def fail(text):
    sys.stderr.write(text + "\n")
    sys.exit(1)


def url_allowed(value):
    # As a browser reads it: blanks and control bytes dropped.
    cleaned = "".join(c for c in value if ord(c) > 32 and ord(c) != 127)
    for i, c in enumerate(cleaned):
        if c == ":":
            return cleaned[:i].lower() in ALLOWED_SCHEMES
        if c in "/?#":
            return True
    return True


def parse_feed(path):
    import feedparser
    result = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True)
    if result.returncode != 0:
        fail("xmllint: " + result.stderr)
    feed = feedparser.parse(path)
    if feed.bozo:
        fail("feedparser: %r" % feed.bozo_exception)
    return feed


def check_xml(path):
    for entry in parse_feed(path).entries:
        print("%s\t%s" % (entry.get("title", ""), entry.get("link", "")))


def check_dates(path):
    for entry in parse_feed(path).entries:
        title = entry.get("title", "")
        text = entry.get("published")
        if text is None:
            print("%s\t-" % title)
            continue
        if entry.get("published_parsed") is None:
            fail("feedparser cannot read the date %r" % text)
        seconds = calendar.timegm(entry.published_parsed)
        try:
            written = email.utils.parsedate_to_datetime(text)
        except (TypeError, ValueError) as error:
            fail("not an RFC 822 date %r: %r" % (text, error))
        if written.tzinfo is None:
            fail("date without zone %r" % text)
        if int(written.timestamp()) != seconds:
            fail("readers differ on %r: %d against %d" % (text, written.timestamp(), seconds))
        print("%s\t%d\t%s" % (title, seconds, text))


def check_html(path, allowed=None):
    import html5lib
    with open(path, "rb") as f:
        data = f.read()
    parser = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False)
    try:
        document = parser.parse(data, likely_encoding="iso-8859-1")
    except Exception as error:  # html5lib raises ParseError in strict mode
        fail("html5lib: %r" % error)
    texts = []
    for element in document.iter():
        tag = element.tag if isinstance(element.tag, str) else ""
        if tag.split("}")[-1].lower() in FORBIDDEN:
            fail("element %s" % tag)
        for name, value in element.attrib.items():
            if name.lower().startswith("on"):
                fail("attribute %s on %s" % (name, tag))
            if allowed is not None and name.lower() not in allowed:
                fail("attribute %s=%r on %s not written by the template" % (name, value, tag))
            if name.lower() in URL_ATTRIBUTES and not url_allowed(value):
                fail("script URL %r on %s" % (value, tag))
            if name.lower() == "style":
                fail("style attribute on %s" % tag)
        if element.text:
            texts.append(element.text)
        if element.tail:
            texts.append(element.tail)
    sys.stdout.write(" ".join(" ".join(texts).split()) + "\n")


def check_mail(path, page_path):
    with open(path, "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.compat32)
    with open(page_path, "rb") as f:
        page = f.read()
    if message.get_content_type() != "text/html":
        fail("content type %s" % message.get_content_type())
    if (message.get_content_charset() or "").lower() != "iso-8859-1":
        fail("charset %r" % message.get_content_charset())
    if message["Content-Transfer-Encoding"].strip().lower() != "quoted-printable":
        fail("transfer encoding %r" % message["Content-Transfer-Encoding"])
    # Python's quoted-printable decoder ends decoded lines with LF.
    body = message.get_payload(decode=True).replace(b"\r\n", b"\n")
    page = page.replace(b"\r\n", b"\n")
    if body != page + b"\n" and body != page:
        fail("body differs: ... %r against ... %r (%d, %d bytes)" % (body[-40:], page[-40:], len(body), len(page)))
    date = email.utils.parsedate_to_datetime(message["Date"])
    if date.tzinfo is None:
        fail("Date without zone: %r" % message["Date"])
    tos = message.get_all("To") or []
    addresses = email.utils.getaddresses(tos)
    print("to %d" % len(addresses))
    print("body %s" % ("crlf" if body == page + b"\n" else "plain"))
    print("subject %s" % message["Subject"])


def html_texts(data):
    import html5lib
    # bytes: html5lib finds the declared charset as a browser does.
    parser = html5lib.HTMLParser(namespaceHTMLElements=False)
    document = parser.parse(data)
    if isinstance(data, bytes):
        print("charset %s" % parser.documentEncoding)
    texts = []
    for element in document.iter():
        texts.extend(t for t in (element.text, element.tail) if t)
    return texts


def check_text(kind, path):
    with open(path, "rb") as f:
        data = f.read()
    if kind == "html":
        texts = html_texts(data)
    elif kind == "xml":
        import xml.etree.ElementTree as ElementTree
        # The parser reads the declaration's encoding (UTF-8 without one).
        root = ElementTree.fromstring(data)
        print("charset %s" % ("declared" if data.lstrip().startswith(b"<?xml") else "utf-8"))
        texts = [t for e in root.iter() for t in (e.text, e.tail) if t]
    elif kind == "mail":
        message = email.message_from_bytes(data, policy=email.policy.default)
        print("charset %s" % message.get_content_charset())
        print("subject %s" % message["Subject"])
        print("from %s" % message["From"])
        # get_content decodes the body through its declared charset.
        texts = html_texts(message.get_content())
    else:
        fail("unknown kind " + kind)
    for text in texts:
        if text.strip():
            print("text %s" % text.strip())


def main():
    mode = sys.argv[1]
    if mode == "xml":
        check_xml(sys.argv[2])
    elif mode == "dates":
        check_dates(sys.argv[2])
    elif mode == "html":
        check_html(sys.argv[2], set(sys.argv[3].split(",")) if len(sys.argv) > 3 else None)
    elif mode == "mail":
        check_mail(sys.argv[2], sys.argv[3])
    elif mode == "text":
        check_text(sys.argv[2], sys.argv[3])
    else:
        fail("unknown mode " + mode)


main()
