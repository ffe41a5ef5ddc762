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
which HTML reads as windows-1252's) or a numeric reference without its ';'. Fixtures named in the folder's
PENDING file are skipped and listed. Exit status 0 when all held.
"""
import calendar
import html
import os
import re
import shutil
import sys
import time

import feedparser

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'testutil'))
from free_ports import free_port  # noqa: E402
from nginx_site import nginx_command  # noqa: E402
from service_run import ServiceRun, read  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KINDS = os.path.join(SOURCE, 'tests', 'fixtures', 'feed_kinds')
BOUND = 120


def normalise(text):
    text = re.sub(r'<[^>]*>', ' ', text or '')
    return ' '.join(html.unescape(text).split())


def utc(parsed):
    return calendar.timegm(parsed) if parsed else None


def fixtures():
    return sorted(n for n in os.listdir(KINDS) if n.endswith('.xml') or n.endswith('.txt'))


def expected_stories(name, url):
    """(title, link) -> date of feedparser's entries with a title and a link."""
    parsed = feedparser.parse(read(os.path.join(KINDS, name), 'rb'), response_headers={'content-location': url})
    channel = utc(parsed.feed.get('published_parsed') or parsed.feed.get('updated_parsed'))
    stories = {}
    for entry in parsed.entries:
        title, link = normalise(entry.get('title')), entry.get('link')
        if not title or not link:
            continue
        stories[(title, link)] = utc(entry.get('published_parsed') or entry.get('updated_parsed')) or channel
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
    parsed = feedparser.parse(read(path, 'rb'))
    return {(normalise(e.get('title')), e.get('link')): utc(e.get('published_parsed')) for e in parsed.entries}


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
        self.spawn(nginx_command(n, self.feed_port, root, feed_type='application/x-rss+xml', access_log=False,
                                 connections=64))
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
        expected = {}
        for name in names:
            for key, when in expected_stories(name, run.url(name)).items():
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
