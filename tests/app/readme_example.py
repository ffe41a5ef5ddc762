#!/usr/bin/python3
"""The administrator's door: the README's worked example on the installed
binary, and the lines the administrator reads when something goes wrong.

Usage: readme_example.py BUILD_DIR

Installs BUILD_DIR into a fresh folder and starts it twice.

The first start has no configuration file (only a vireloft.cfgdefault that
moves the control port to a free one): the service must say on its output
where the control server listens, which log to read and where the
configuration file and the key reference lie; the file it writes must hold
the README's example as comments, line for line; its log must say that the
feeds configured nothing and which keys a feed needs.

The second start runs the example as the README shows it, taken from
README.md itself, with the feeds, the FTP server and the mail server moved
to local peers on free 127.0.0.1 ports (an HTTP server of this script,
pyftpdlib, an aiosmtpd sink that defers one recipient and refuses another),
plus four feeds that go wrong: one whose server is down and comes back, one
moved by 301, one by 308, and one whose host name does not resolve (under
.invalid, as is the resolver's probe, so no lookup leaves the machine). It
checks the page in its folder, on the FTP server and in the mailbox (the
recipient's display name RFC 2047-encoded), and the log lines: each
recipient's outcome, the dead feed's start and end of failing, each move
once with the new URL and the key, the host name that does not resolve.
Exit status 0 when all held; the scratch folder is kept when not.
"""
import email
import email.policy
import http.server
import mailbox
import os
import re
import shutil
import signal
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'testutil'))
from free_ports import free_port  # noqa: E402
from service_run import ServiceRun, read, send_feed, wait_for, wait_listening, wait_until  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.join(SOURCE, 'tests', 'fixtures')
PYTHON = '/usr/bin/python3'
BOUND = 120
# A retry of a failed download comes 60 s after the failure.
RETRY_BOUND = 150

SMTP_SINK = r'''
import mailbox, sys, time
from aiosmtpd.controller import Controller

class Sink:
    async def handle_RCPT(self, server, session, envelope, address, options):
        if address.startswith('later@'):
            return '451 4.2.0 mailbox busy, try later'
        if address.startswith('gone@'):
            return '550 5.1.1 no such mailbox here'
        envelope.rcpt_tos.append(address)
        return '250 2.1.5 OK'

    async def handle_DATA(self, server, session, envelope):
        mailbox.Maildir(sys.argv[2]).add(envelope.original_content)
        return '250 2.0.0 queued as 4711'

Controller(Sink(), hostname='127.0.0.1', port=int(sys.argv[1])).start()
while True:
    time.sleep(3600)
'''

FTP_SERVER = r'''
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.WARNING)
a = DummyAuthorizer()
a.add_user(sys.argv[2], sys.argv[3], sys.argv[4], perm='elradfmw')
FTPHandler.authorizer = a
FTPServer(('127.0.0.1', int(sys.argv[1])), FTPHandler).serve_forever()
'''


def readme_example():
    """The worked example's lines, as README.md shows them."""
    text = read(os.path.join(SOURCE, 'README.md'))
    found = re.search(r'^## A first page\n.*?^```ini\n(.*?)^```', text, re.S | re.M)
    if found is None:
        raise SystemExit('README.md has no ```ini block under "## A first page"')
    return found.group(1).splitlines()


def set_values(lines, values):
    """The lines with the value of each key in values replaced; keys the
    lines lack are added at the end of their section ("Section/Key")."""
    out, section, seen = [], None, set()

    def close(section):
        for name, value in values.items():
            where, key = name.split('/')
            if where == section and name not in seen:
                out.append('%s=%s' % (key, value))
                seen.add(name)
    for line in lines:
        if line.startswith('['):
            close(section)
            while out and out[-1] == '':
                out.pop()
            if out:
                out.append('')
            section = line.strip('[]')
        elif '=' in line:
            name = section + '/' + line.split('=', 1)[0]
            if name in values:
                line = line.split('=', 1)[0] + '=' + values[name]
                seen.add(name)
        out.append(line)
    close(section)
    missing = [name for name in values if name not in seen]
    if missing:
        raise SystemExit('sections missing from the example: %s' % missing)
    return out


class Feeds(http.server.BaseHTTPRequestHandler):
    """The feeds: fixtures, and two that moved for good."""
    files = {}
    moved = {}

    def do_GET(self):
        if self.path in self.moved:
            status, target = self.moved[self.path]
            self.send_response(status)
            self.send_header('Location', target)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        send_feed(self, self.files.get(self.path))

    def log_message(self, *args):
        pass


def serve(port):
    server = http.server.ThreadingHTTPServer(('127.0.0.1', port), Feeds)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def small_feed(title):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<rss version="2.0"><channel><title>%s</title>'
            '<link>http://example.org/</link><item><title>%s story</title>'
            '<link>http://example.org/%s</link><description>About %s</description></item>'
            '</channel></rss>\n' % (title, title, title.lower(), title)).encode()


class Door(ServiceRun):
    def __init__(self, build):
        super().__init__('vireloft-door-', build)
        self.ports = {name: free_port() for name in ('CONTROL', 'FEEDS', 'DEAD', 'FTP', 'SMTP')}
        self.servers = []

    def log(self, name):
        return read(os.path.join(self.run, 'logs', name + '.log'))

    def first_start(self, example):
        os.makedirs(self.run, exist_ok=True)
        with open(os.path.join(self.run, 'vireloft.cfgdefault'), 'w') as f:
            f.write('[Service]\r\nPort=%d\r\n' % self.ports['CONTROL'])
        self.start_service()
        wait_listening(self.ports['CONTROL'], BOUND)
        note = wait_for('the start note', lambda: (lambda t: t if 'Every section and key' in t else None)(
            read(self.path('service.out'))), 30)
        for line in ('Control server: port %d on every address of this machine: http://127.0.0.1:%d/service'
                     % (self.ports['CONTROL'], self.ports['CONTROL']),
                     'Log: %s/logs/Vireloft.log' % self.run,
                     'Configuration: %s/vireloft.cfg' % self.run,
                     'Every section and key: %s/hlp/config-index.html' % self.run):
            if line not in note:
                raise SystemExit('the start note lacks %r:\n%s' % (line, note))
        log = wait_for('the feeds line', lambda: (lambda t: t if "Component 'Feeds'" in t else None)(
            self.log('Vireloft')), 30)
        feeds = [line for line in log.splitlines() if "Component 'Feeds'" in line][0]
        for part in ('not started: configured nothing', 'Feed0Name and Feed0URL', 'hlp/config-index.html'):
            if part not in feeds:
                raise SystemExit('the feeds line lacks %r: %s' % (part, feeds))
        # The generated file: the example as comments, and the defaults.
        generated = read(os.path.join(self.run, 'vireloft.cfg'), 'rb').decode('utf-8')
        comments = [line[2:] if line.startswith('; ') else '' for line in generated.splitlines()
                    if line.startswith(';')]
        if comments != example:
            raise SystemExit('the generated file holds %r, the README shows %r' % (comments, example))
        if 'Port=%d' % self.ports['CONTROL'] not in generated:
            raise SystemExit('the .cfgdefault did not go in:\n' + generated)
        # Every whole number shows its range in the reference.
        pages = read(os.path.join(self.run, 'hlp', 'config-Pages.html'))
        if not re.search(r'Page<[^>]*>.*?MaxStories.*?Range:.*?1 - 1000000', pages, re.S):
            raise SystemExit('the reference shows no range for PageXMaxStories')
        self.service.send_signal(signal.SIGTERM)
        if self.service.wait(30) != 0:
            raise SystemExit('the first run ended with status %d' % self.service.returncode)

    def start_peers(self):
        Feeds.files = {'/debian.xml': read(os.path.join(FIXTURES, 'pages', 'news.xml'), 'rb'),
                       '/lwn.xml': read(os.path.join(FIXTURES, 'pages', 'sport.xml'), 'rb'),
                       '/new.xml': small_feed('Moved'), '/new308.xml': small_feed('Moved308'),
                       '/dead.xml': small_feed('Dead')}
        base = 'http://127.0.0.1:%d' % self.ports['FEEDS']
        Feeds.moved = {'/moved.xml': (301, base + '/new.xml'), '/moved308.xml': (308, base + '/new308.xml')}
        self.servers.append(serve(self.ports['FEEDS']))
        os.makedirs(self.path('ftp'))
        self.spawn([PYTHON, '-c', FTP_SERVER, str(self.ports['FTP']), 'news', 'change-me', self.path('ftp')])
        self.spawn([PYTHON, '-c', SMTP_SINK, str(self.ports['SMTP']), self.path('mail')])
        for name in ('FEEDS', 'FTP', 'SMTP'):
            wait_listening(self.ports[name])

    def write_config(self, example):
        feeds = 'http://127.0.0.1:%d' % self.ports['FEEDS']
        lines = set_values(example, {
            'Feeds/Feed0URL': feeds + '/debian.xml',
            'Feeds/Feed1URL': feeds + '/lwn.xml',
            'Pages/Page0FTPHost': '127.0.0.1',
            'Pages/Page0FTPPort': str(self.ports['FTP']),
            'SMTPSender/SmartHost': '127.0.0.1',
            'SMTPSender/SmartPort': str(self.ports['SMTP']),
        })
        email_list = [i for i, line in enumerate(lines) if line.startswith('Page0EmailList=')][0]
        lines[email_list] += ',later@example.org,gone@example.org'
        feeds_end = lines.index('Feed1URL=' + feeds + '/lwn.xml') + 1
        lines[feeds_end:feeds_end] = [
            'Feed2Name=Dead', 'Feed2URL=http://127.0.0.1:%d/dead.xml' % self.ports['DEAD'],
            'Feed3Name=Moved', 'Feed3URL=%s/moved.xml' % feeds,
            'Feed4Name=Moved308', 'Feed4URL=%s/moved308.xml' % feeds,
            'Feed5Name=Nowhere', 'Feed5URL=http://nohost.invalid/feed.xml']
        lines += ['', '[Service]', 'Port=%d' % self.ports['CONTROL'],
                  '', '[Application]', 'ResolverProbeHost=probe.invalid']
        with open(os.path.join(self.run, 'vireloft.cfg'), 'w', encoding='utf-8') as f:
            f.write('\r\n'.join(lines) + '\r\n')

    def check_page(self):
        page = os.path.join(self.run, 'www', 'news.html')
        wait_for('www/news.html', lambda: os.path.exists(page) and os.path.getsize(page) > 0, BOUND)
        uploaded = self.path('ftp', 'news.html')
        wait_for('the upload', lambda: os.path.exists(uploaded) and read(uploaded, 'rb') == read(page, 'rb'), BOUND)
        if 'Town News' not in read(page) and 'Caf' not in read(page):
            raise SystemExit('the page shows no story of the first feed:\n' + read(page)[:2000])

        def message():
            if not os.path.isdir(self.path('mail', 'new')):
                return None
            for key in mailbox.Maildir(self.path('mail'), create=False).keys():
                return mailbox.Maildir(self.path('mail'), create=False).get_bytes(key)
            return None
        raw = wait_for('the mail', message, BOUND)
        head = raw.split(b'\r\n\r\n', 1)[0].decode('ascii')
        if '=?UTF-8?B?' not in head or 'J\u00fcrgen' in head:
            raise SystemExit('the To field is not RFC 2047-encoded:\n' + head)
        parsed = email.message_from_bytes(raw, policy=email.policy.default)
        to = [(a.display_name, a.addr_spec) for a in parsed['To'].addresses]
        if ('J\u00fcrgen M\u00fcller', 'juergen@example.org') not in to:
            raise SystemExit('the mail went to %r' % to)

    def check_lines(self):
        relay = wait_for('the recipients\' lines', lambda: (lambda t: t if t.count('recipient <') >= 4 else None)(
            self.log('SMTP Relay')), BOUND)
        smtp = '127.0.0.1:%d' % self.ports['SMTP']
        for pattern in (r'recipient <juergen@example\.org> accepted by %s: 250 2\.0\.0 queued as 4711' % smtp,
                        r'recipient <ann@example\.org> accepted by %s: 250' % smtp,
                        r'recipient <later@example\.org> deferred, retry 1 of 3 follows: 451 4\.2\.0 mailbox busy',
                        r'recipient <gone@example\.org> failed permanently: 550 5\.1\.1 no such mailbox'):
            if not re.search(pattern, relay):
                raise SystemExit('SMTP Relay.log lacks %r:\n%s' % (pattern, relay[-3000:]))

        feeds = 'http://127.0.0.1:%d' % self.ports['FEEDS']
        patterns = (r"Feed 'Moved' \(%s/moved\.xml\) has moved permanently \(301 Moved Permanently\) to "
                    r"%s/new\.xml: change Feed3URL in \[Feeds\] to the new URL" % (feeds, feeds),
                    r"Feed 'Moved308' \(%s/moved308\.xml\) has moved permanently \(308 Permanent Redirect\) to "
                    r"%s/new308\.xml: change Feed4URL in \[Feeds\]" % (feeds, feeds),
                    r"Feed 'Nowhere' \(http://nohost\.invalid/feed\.xml\): Couldn't connect socket \(-1\): "
                    r"no address for the name 'nohost\.invalid'",
                    r"Feed 'Nowhere' \(http://nohost\.invalid/feed\.xml\) is failing since [-0-9 :]+: "
                    r"Couldn't connect socket \(-1\): no address for the name 'nohost\.invalid'; check the host "
                    r"name in Feed5URL in \[Feeds\]",
                    r"Feed 'Dead' \(http://127\.0\.0\.1:%d/dead\.xml\) is failing since [-0-9 :]+: .+; check "
                    r"that the server of Feed2URL in \[Feeds\] is up" % self.ports['DEAD'])
        # A feed's lines are written one after another: every one is waited for.
        wait_until(lambda: (lambda text: all(re.search(pattern, text) for pattern in patterns))(self.log('Feeds')),
                   BOUND)
        log = self.log('Feeds')
        for pattern in patterns:
            if not re.search(pattern, log):
                raise SystemExit('Feeds.log lacks %r:\n%s' % (pattern, log[-4000:]))
        # The dead feed's server comes back: the retry finds it.
        self.servers.append(serve(self.ports['DEAD']))
        recovered = r"Feed 'Dead' \(http://127\.0\.0\.1:%d/dead\.xml\) answers again after failing for " \
                    r"(\d+ min )?\d+ s \(since [-0-9 :]+\)" % self.ports['DEAD']
        log = wait_for('the dead feed back', lambda: (lambda t: t if re.search(recovered, t) else None)(
            self.log('Feeds')), RETRY_BOUND)
        for name, count in (("Feed 'Dead'", 1), ("Feed 'Nowhere'", 1), ("Feed 'Moved'", 1), ("Feed 'Moved308'", 1)):
            told = [line for line in log.splitlines() if name + ' (' in line and
                    ('is failing since' in line or 'has moved permanently' in line)]
            if len(told) != count:
                raise SystemExit('%s told %d times:\n%s' % (name, len(told), '\n'.join(told)))


def main():
    door = Door(os.path.abspath(sys.argv[1]))
    ok = False
    try:
        example = readme_example()
        door.install()
        door.first_start(example)
        door.start_peers()
        door.write_config(example)
        door.start_service()
        door.check_page()
        door.check_lines()
        ok = True
        print('readme example: everything held')
        return 0
    finally:
        for server in door.servers:
            server.shutdown()
        door.close()
        if not ok:
            sys.stderr.write('--- service output ---\n' + read(door.path('service.out'))[-3000:])
            for log in ('Vireloft', 'Feeds', 'Page Publisher', 'SMTP Relay'):
                sys.stderr.write('--- %s.log ---\n' % log + door.log(log)[-3000:])
            sys.stderr.write('working folder kept: %s\n' % door.work)
        else:
            shutil.rmtree(door.work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
