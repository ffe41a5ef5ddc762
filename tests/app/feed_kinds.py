#!/usr/bin/python3
"""Feeds of the kinds met on the web through the installed service.

Usage: feed_kinds.py BUILD_DIR

Installs BUILD_DIR into a fresh folder, serves every fixture of
tests/fixtures/feed_kinds from nginx on a free 127.0.0.1 port (as
application/x-rss+xml, the type Debian's MIME table gives feeds; a fixture
named *.txt as nginx's default text/plain), runs
vireloft with one feed per fixture and one page of them all, and compares
the stories of the XML page with python3-feedparser's reading of the same
feeds (each resolving relative links against its own URL): every entry
with a title and a link is on the page with that title, link and date (an
undated entry with the channel's date), and no title or description of the
page holds a C1 control (U+0080-U+009F, as a character or a reference,
which HTML reads as windows-1252's) or a numeric reference without its
';'. Fixtures named in the folder's PENDING file are skipped and listed. A
fixture whose first line says "expect not the last entry, cut short" is a
document cut inside its last item, which feedparser reads as an entry: that
entry must not be on the page. The folder's content_types.txt names
fixtures served with a Content-Type of their own (a wrong charset, say);
feedparser reads every fixture without it. Fixtures ending in .txt are
served as text/plain. Exit status 0 when all held.
"""
import calendar
import email.utils
import html
import os
import re
import shutil
import sys
import time
import urllib.request
from xml.etree import ElementTree

import feedparser

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'testutil'))
from free_ports import free_port  # noqa: E402
from nginx_site import nginx_command  # noqa: E402
from service_run import ServiceRun, read, wait_listening  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KINDS = os.path.join(SOURCE, 'tests', 'fixtures', 'feed_kinds')
BOUND = 120
CUT_ITEM_MARK = b'expect not the last entry, cut short'


def normalise(text):
    text = re.sub(r'<[^>]*>', ' ', text or '')
    return ' '.join(html.unescape(text).split())


def utc(parsed):
    return calendar.timegm(parsed) if parsed else None


def fixtures():
    return sorted(n for n in os.listdir(KINDS) if n.endswith('.xml') or (n.endswith('.txt') and n != 'content_types.txt'))


def content_types():
    """Fixture name -> the Content-Type nginx serves it with, where not the feed type."""
    types = {}
    path = os.path.join(KINDS, 'content_types.txt')
    if os.path.exists(path):
        for line in read(path).splitlines():
            if line.strip() and not line.startswith('#'):
                name, value = line.split('\t', 1)
                types[name.strip()] = value.strip()
    return types


def serve_content_types(conf, root, types):
    """Adds to nginx's configuration one exact location per fixture with a type of its own."""
    blocks = ''.join('    location = /%s { root %s; types { } default_type "%s"; }\n' % (name, root, value)
                     for name, value in sorted(types.items()))
    with open(conf) as f:
        text = f.read()
    with open(conf, 'w') as f:
        f.write(text.replace('    location / {', blocks + '    location / {', 1))


def expected_stories(name, url, unexpected):
    """(title, link) -> date of feedparser's entries with a title and a link; the cut
    entry of a fixture marked so goes to unexpected instead."""
    raw = read(os.path.join(KINDS, name), 'rb')
    parsed = feedparser.parse(raw, response_headers={'content-location': url})
    channel = utc(parsed.feed.get('published_parsed') or parsed.feed.get('updated_parsed'))
    stories = {}
    for entry in parsed.entries:
        title, link = normalise(entry.get('title')), entry.get('link')
        if not title or not link:
            continue
        stories[(title, link)] = utc(entry.get('published_parsed') or entry.get('updated_parsed')) or channel
    if CUT_ITEM_MARK in raw.split(b'\n', 1)[0] and stories:
        cut = list(stories)[-1]
        del stories[cut]
        unexpected[cut] = name
    return stories


# A C1 control as a character or a reference, or a numeric reference
# without its ';', in a story text read as XML.
UNREAD = re.compile(r'[\x80-\x9f]|&#0*(12[89]|1[3-5][0-9])\b|&#x0*[89][0-9a-f]\b|&#(\d+|x[0-9a-f]+)(?![0-9a-f;])',
                    re.I)


def unread_texts(path):
    """The page's titles and descriptions that hold what UNREAD finds."""
    import xml.etree.ElementTree as ElementTree
    texts = []
    try:
        items = list(ElementTree.parse(path).getroot().iter('item'))
    except (OSError, ElementTree.ParseError):
        return texts  # not written yet: its stories are missing
    for item in items:
        for name in ('title', 'description'):
            text = item.findtext(name) or ''
            if UNREAD.search(text):
                texts.append('%s %r' % (name, text))
    return texts


def page_stories(path):
    """(title, link) -> date of the page's items, their text as written: feedparser would
    mend text it takes for UTF-8 read as Latin-1 or windows-1252, hiding a feed read so."""
    try:
        root = ElementTree.fromstring(read(path, 'rb'))
    except (ElementTree.ParseError, ValueError):
        return {}
    stories = {}
    for item in root.iter('item'):
        date = item.findtext('pubDate')
        stories[(normalise(item.findtext('title')), item.findtext('link'))] = (
            int(email.utils.parsedate_to_datetime(date).timestamp()) if date else None)
    return stories


class Run(ServiceRun):
    def __init__(self, build):
        super().__init__('vireloft-kinds-', build)

    def start(self, names):
        self.install()
        root, n = self.path('nginx', 'root'), self.path('nginx')
        os.makedirs(root)
        for name in names:
            shutil.copy(os.path.join(KINDS, name), root)
        self.feed_port, control_port = free_port(), free_port()
        command = nginx_command(n, self.feed_port, root, feed_type='application/x-rss+xml', access_log=False,
                                connections=64)
        serve_content_types(os.path.join(n, 'nginx.conf'), root,
                            {k: v for k, v in content_types().items() if k in names})
        self.spawn(command)
        lines = ['[Service]', 'Port=%d' % control_port, '[Administrator]',
                 'Password=kinds-' + os.urandom(6).hex(), '[Feeds]', 'MaxConnections=4']
        for i, name in enumerate(names):
            lines += ['Feed%dName=kind%d' % (i, i), 'Feed%dURL=%s' % (i, self.url(name))]
        lines += ['[Pages]', 'Page0Name=Kinds', 'Page0Page=www/kinds.html', 'Page0DaysOld=0',
                  'Page0MaxStories=500', 'Page0MaxStoriesPerFeed=100', 'Page0DedupTitles=No',
                  'Page0EnableXML=Yes', 'Page0XMLFileName=www/kinds.xml', 'Page0XMLLink=http://127.0.0.1/kinds.xml']
        with open(os.path.join(self.run, 'vireloft.cfg'), 'w') as f:
            f.write('\r\n'.join(lines) + '\r\n')
        self.start_service()

    def url(self, name):
        return 'http://127.0.0.1:%d/%s' % (self.feed_port, name)


def main():
    names = fixtures()
    run = Run(os.path.abspath(sys.argv[1]))
    ok = False
    missing = []
    try:
        run.start(names)
        wait_listening(run.feed_port, 10)
        for name, value in content_types().items():
            if name in names:
                served = urllib.request.urlopen(run.url(name), timeout=10).headers.get('Content-Type')
                if served != value:
                    print('%s served as %r, not %r' % (name, served, value))
                    return 1
        expected = {}
        unexpected = {}
        for name in names:
            for key, when in expected_stories(name, run.url(name), unexpected).items():
                expected[key] = (name, when)
        if not expected:
            print('no stories expected: the fixtures are missing')
            return 1
        page = os.path.join(run.run, 'www', 'kinds.xml')
        deadline = time.time() + BOUND
        while True:
            got = page_stories(page)
            missing = ['%s: %r %s' % (name, key, when) for key, (name, when) in sorted(expected.items())
                       if key not in got or (when is not None and got[key] != when)]
            missing += ['%s: the cut item %r is a story' % (name, key) for key, name in sorted(unexpected.items())
                        if key in got]
            missing += ['page text not read as HTML: ' + text for text in unread_texts(page)]
            if not missing or time.time() > deadline or run.service.poll() is not None:
                break
            time.sleep(0.5)
        for line in missing:
            print('MISMATCH (missing or dated otherwise)', line)
        if missing:
            print('page stories:', sorted(page_stories(page).items()))
            return 1
        print('feed kinds: %d stories of %d feeds on the page as feedparser reads them' % (len(expected), len(names)))
        ok = True
        return 0
    finally:
        run.close(20, 20)
        if not ok:
            sys.stderr.write('--- service output ---\n' + read(run.path('service.out'))[-3000:])
            sys.stderr.write('--- Feeds.log ---\n' + read(os.path.join(run.run, 'logs', 'Feeds.log'))[-4000:])
            sys.stderr.write('working folder kept: %s\n' % run.work)
        else:
            shutil.rmtree(run.work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
