#!/usr/bin/python3
"""Restart equivalence: one scenario run without a stop and run again with a
stop between every two steps and with clock steps delivers the same on
every page, channel and destination, in content and in count.

Usage: restart_equivalence.py BUILD_DIR [--report] [--keep]

Each run installs BUILD_DIR into a fresh folder and drives it from outside:
feeds served by this script on a free 127.0.0.1 port (update notices make
the service download a changed feed at once), an SMTP sink (aiosmtpd) and an
FTP server (pyftpdlib) that this script runs with /usr/bin/python3 on free
ports, each recording what it was given. The service's wall clock is read
through libfaketime from a file this script writes (UTC; its monotonic
clock stays the real one), so the scenario walks through three weeks of
scheduled days in a few minutes.

The scenario: three feeds (dated stories, stories without any date, stories
of one equal date, the undated feed with a non-ASCII name) and four pages:
two every-change pages whose names differ only outside ASCII, each mailed
and uploaded (one with its XML file too), a daily schedule-only page with a
name of over 255 bytes and a weekly schedule-only page with a CJK name. Its
steps change the feeds, take the clock over daily boundaries (by waiting
for 07:00 to pass, and by jumps of hours and days as the clock of a machine
that slept), edit the configuration (a control-server SETCONFIG and a file
edit, both of feeds keys that touch no page) and stop the FTP server for a
while.

Run A runs the steps one after the other without a stop. Run B runs the
same steps at the same scenario times, and after every step, once the
service is idle, stops it (SIGTERM and kill -9 in turn) and starts it
again; at four of those points the clock also steps -1 h, +1 h, +1 day or
-1 day and back again (two while the service runs, two across stops and
starts). The clock steps are chosen so that a service that keeps its word
delivers in B exactly what it delivers in A:
- a step back (-1 h, -1 day) and the step forward to where the scenario
  was recross boundaries that were already served: nothing may be sent
  again, although changes taken after the boundary are waiting (they are
  due at the next boundary in both runs);
- a step forward (+1 h, +1 day) and back again is made only where the
  feeds do not change before the scenario's own clock passes the same
  boundaries, and only the same ones (a boundary passed is due until a
  mail goes, so a jump over more would mail the next change at once): a
  boundary that the step crosses may be delivered there, once, with the
  same content as run A delivers it later, and is not delivered again when
  A's clock gets there;
- a feed changes only while the clock is at the scenario's time, so a story
  without a date is given the same time (within the seconds the runs take)
  in both runs; the dated stories are hours away from those times.
Stops are made only when no mail waits in the service's queue and nothing
moved for a while, so an SMTP transaction cut by the kill (the transport's
own window for a resend) is not mistaken for a fault. libfaketime leaves
the times of files alone, so a watcher stamps each file the service writes
with the service's clock, as the file system of a machine with that clock
would.

Recorded per run: each mail the sink took (its recipients and the digest
of its page), each file that arrived at an FTP target (by a rename to it or
a STOR to it, with its digest), each write of a page file (a new inode or
time seen by a watcher), and after every step the page files and the FTP
targets as they stand. Compared: per page, channel and destination the
deliveries of A and B in order, by content. Prints a table of the counts
of both runs and where they part; also checks in run A that the daily and
weekly schedule-only pages were mailed on their schedule at all.

Exit status 0 when both runs delivered the same, 1 otherwise; --report
prints the same table and exits 0 (for measuring). --keep keeps the
scratch folders (RESTART_EQUIVALENCE_KEEP=1 too).
"""
import calendar
import email
import email.policy
import email.utils
import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import unicodedata
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'testutil'))
from free_ports import free_port  # noqa: E402
from service_run import ServiceRun, control_request, listening, read, send_feed, wait_for, wait_until  # noqa: E402

PYTHON = '/usr/bin/python3'
FAKETIME_LIBRARY = '/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1'
FTP_USER = 'publisher'
FTP_PASSWORD = 'equivalence-' + os.urandom(4).hex()
STEP = 0.05
# Seconds without a mail, an upload, a download or a page write (and with
# the mail queue empty) after which the service is taken as idle.
QUIET = 1.2
SETTLE_BOUND = 60
# Monday 1 March 2027, 00:00 UTC: day 0 of the scenario.
DAY0 = calendar.timegm((2027, 3, 1, 0, 0, 0))
DAY = 86400
HOUR = 3600
MAIL_FOLDERS = ('emailprocess', 'emailqueue', 'emailout')


def at(day, hour, minute=0, second=0):
    return DAY0 + day * DAY + hour * HOUR + minute * 60 + second


def digest(data):
    return hashlib.sha256(data).hexdigest()[:12]


# ---------------------------------------------------------------------------
# Peers run as child processes of /usr/bin/python3 (this file, another mode).

def smtp_sink_main(port, log_path):
    """An SMTP sink on 127.0.0.1:port; each mail taken is a JSON line of its
    recipients, subject and the digest of its HTML part."""
    from aiosmtpd.controller import Controller

    class Sink:
        async def handle_DATA(self, server, session, envelope):
            message = email.message_from_bytes(envelope.content, policy=email.policy.default)
            part = message.get_body(('html', 'plain'))
            body = part.get_payload(decode=True) if part is not None else envelope.content
            record = {'rcpts': list(envelope.rcpt_tos), 'subject': str(message['Subject'] or ''),
                      'digest': digest(body or b''), 'stories': stories_of(body)}
            with open(log_path, 'a') as log:
                log.write(json.dumps(record) + '\n')
            return '250 OK'

    controller = Controller(Sink(), hostname='127.0.0.1', port=port)
    controller.start()
    stopped = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopped.set())
    stopped.wait()
    controller.stop()


def ftp_server_main(port, home, log_path):
    """pyftpdlib on 127.0.0.1:port (the same port at each start); every file
    stored and every rename onto a file is a JSON line with its digest."""
    import logging
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    logging.basicConfig(level=logging.CRITICAL)

    def record(kind, path):
        try:
            with open(path, 'rb') as f:
                sha = digest(f.read())
        except OSError:
            sha = None
        with open(log_path, 'a') as log:
            log.write(json.dumps({'kind': kind, 'path': '/' + os.path.relpath(path, home), 'sha': sha}) + '\n')

    class Handler(FTPHandler):
        def on_file_received(self, file):
            record('stor', file)

        def ftp_RNTO(self, path):
            source = self._rnfr
            result = super().ftp_RNTO(path)
            if source is not None and not os.path.exists(source) and os.path.isfile(path):
                record('rename', path)
            return result

        def ftp_DELE(self, path):
            result = super().ftp_DELE(path)
            if not os.path.exists(path):
                record('dele', path)
            return result

    authorizer = DummyAuthorizer()
    authorizer.add_user(FTP_USER, os.environ['EQUIVALENCE_FTP_PASSWORD'], home, perm='elradfmwMT')
    Handler.authorizer = authorizer
    Handler.auth_failed_timeout = 0
    server = FTPServer(('127.0.0.1', port), Handler)
    server.serve_forever()


# ---------------------------------------------------------------------------
# Feeds.

class FeedServer:
    """Feeds from memory by path; counts the downloads."""

    def __init__(self):
        self.bodies = {}
        # Downloads of each path's body as it is now.
        self.served = {}
        self.gets = 0
        self.lock = threading.Lock()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path.split('?')[0].strip('/')
                with owner.lock:
                    body = owner.bodies.get(path)
                send_feed(self, body)
                if body is None:
                    return
                with owner.lock:
                    owner.gets += 1
                    if owner.bodies.get(path) is body:
                        owner.served[path] = owner.served.get(path, 0) + 1

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def set_body(self, path, body):
        with self.lock:
            self.bodies[path] = body
            self.served[path] = 0

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# name in the configuration, path served, kind of dates
FEEDS = [('World', 'world.xml', 'dated'), ('Лента', 'lenta.xml', 'undated'), ('Roma', 'roma.xml', 'equal')]
FEED_PATH = {name: path for name, path, _ in FEEDS}


def rss(name, stories):
    """An RSS 2.0 body; stories newest first, each (slug, title, time or
    None). Without a time the item has no date, and the channel has none."""
    items = []
    for slug, title, when in stories:
        date = ('<pubDate>%s</pubDate>' % email.utils.formatdate(when, usegmt=True)) if when else ''
        items.append('<item><title>%s</title><link>http://example.org/%s</link><guid>http://example.org/%s</guid>'
                     '%s<description>%s</description></item>' % (title, slug, slug, date, title))
    return ('<?xml version="1.0" encoding="utf-8"?>\n<rss version="2.0"><channel><title>%s</title>'
            '<link>http://example.org/%s</link><description>%s</description>%s</channel></rss>\n'
            % (name, FEED_PATH[name], name, ''.join(items))).encode()


# ---------------------------------------------------------------------------
# Pages.

LONG_NAME = 'Сводка дня: ' + 'очень длинное название ежедневной страницы ' * 6
PAGES = [
    # name, html file, keys of its own, recipients, FTP targets (remote, local)
    ('Новости мира', 'www/mir.html',
     ['Feeds=World,Лента', 'EnableEmail=Yes', 'EmailList=mir1@example.org,mir2@example.org', 'FTP=Yes',
      'FTPFileName=/www/mir.html'],
     ['mir1@example.org', 'mir2@example.org'], [('/www/mir.html', 'www/mir.html')]),
    ('Новости Рима', 'www/rim.html',
     ['Feeds=Roma', 'EnableEmail=Yes', 'EmailList=rim@example.org', 'FTP=Yes', 'FTPFileName=/www/rim.html',
      'EnableXML=Yes', 'XMLFileName=www/rim.xml', 'XMLHostComment=No', 'XMLPublishToFTP=Yes',
      'XMLFTPXMLFileName=/www/rim.xml'],
     ['rim@example.org'], [('/www/rim.html', 'www/rim.html'), ('/www/rim.xml', 'www/rim.xml')]),
    (LONG_NAME, 'www/daily.html',
     ['Time=7:00', 'Cycle=24', 'EnableEmail=Yes', 'EmailScheduleOnly=Yes', 'EmailList=daily@example.org'],
     ['daily@example.org'], []),
    ('東京 週報', 'www/weekly.html',
     ['Time=7:00', 'Cycle=168', 'EnableEmail=Yes', 'EmailScheduleOnly=Yes', 'EmailList=weekly@example.org',
      'FTP=Yes', 'FTPFileName=/www/weekly.html'],
     ['weekly@example.org'], [('/www/weekly.html', 'www/weekly.html')]),
]
LOCAL_FILES = [(page[0], page[1]) for page in PAGES] + [(PAGES[1][0], 'www/rim.xml')]
RECIPIENTS = {rcpt: page[0] for page in PAGES for rcpt in page[3]}
FTP_TARGETS = {remote: page[0] for page in PAGES for remote, _ in page[4]}
FTP_LOCAL = {remote: local for page in PAGES for remote, local in page[4]}
DAILY, WEEKLY = 'daily@example.org', 'weekly@example.org'


def short(name, width=24):
    """name cut and padded to width columns (CJK characters take two)."""
    def columns(text):
        return sum(2 if unicodedata.east_asian_width(char) in 'WF' else 1 for char in text)

    if columns(name) > width:
        while columns(name) > width - 3:
            name = name[:-1]
        name += '...'
    return name + ' ' * (width - columns(name))


def stories_of(page):
    """The stories of a page's or mail's HTML, in order (their links)."""
    return [link.decode() for link in re.findall(rb'href="http://example\.org/([^"]+)"', page or b'')]


class Run(ServiceRun):
    """One run of the scenario: the installed service, its peers, the
    scenario's clock and what every channel was given."""

    def __init__(self, label, build):
        super().__init__('vireloft-equivalence-%s-' % label, build)
        self.label = label
        self.feeds = FeedServer()
        self.stories = {name: [] for name, _, _ in FEEDS}
        self.control_port = free_port()
        self.callback_port = free_port()
        self.smtp_port = free_port()
        self.ftp_port = free_port()
        self.clock_file = self.path('faketime')
        self.offset = 0
        self.sink_log = self.path('sink.jsonl')
        self.ftp_log = self.path('ftp.jsonl')
        self.ftp_home = self.path('ftp')
        self.ftp = None
        self.stops = 0
        self.step = 0
        # Deliveries: (step, key, digest, detail).
        self.file_events = []
        self.snapshots = []
        self.sink_seen = 0
        self.ftp_seen = 0
        self.mails = []
        self.uploads = []
        self.activity = time.time()
        self.watching = True
        self.lock = threading.Lock()
        self.install()
        os.makedirs(os.path.join(self.ftp_home, 'www'))
        # The installed files keep their times; what is written later is
        # stamped with the service's clock.
        self.stamped = {}
        for path in self.service_files():
            if os.path.exists(path):
                st = os.stat(path)
                self.stamped[path] = (st.st_ino, st.st_mtime_ns)
        self.watcher = threading.Thread(target=self.watch, daemon=True)
        self.watcher.start()

    # The clock.
    def set_clock(self, nominal):
        """The service's clock reads nominal now and runs on from there."""
        self.offset = nominal - time.time()
        self.write_clock()

    def shift(self, seconds):
        self.offset += seconds
        self.write_clock()

    def write_clock(self):
        temporary = self.clock_file + '.new'
        with open(temporary, 'w') as f:
            f.write('%+ds\n' % round(self.offset))
        os.replace(temporary, self.clock_file)

    def now(self):
        return time.time() + self.offset

    def jump(self, nominal):
        """A step of the running service's clock to nominal, seen by it."""
        seen = self.clock_steps()
        self.set_clock(nominal)
        wait_until(lambda: self.clock_steps() > seen, 10, 0.2)
        self.settle()

    # Peers.
    def start_peers(self):
        self.spawn([PYTHON, os.path.abspath(__file__), '--smtp-sink', str(self.smtp_port), self.sink_log])
        wait_for('the SMTP sink', lambda: listening(self.smtp_port), 30, STEP)
        self.start_ftp()

    def start_ftp(self):
        env = dict(os.environ, EQUIVALENCE_FTP_PASSWORD=FTP_PASSWORD)
        self.ftp = self.spawn([PYTHON, os.path.abspath(__file__), '--ftp-server', str(self.ftp_port),
                               self.ftp_home, self.ftp_log], env=env)
        wait_for('the FTP server', lambda: listening(self.ftp_port), 30, STEP)

    def stop_ftp(self):
        self.ftp.kill()
        self.ftp.wait()
        self.children.remove(self.ftp)
        self.ftp = None

    # The configuration.
    def write_config(self):
        lines = ['[Service]', 'Port=%d' % self.control_port, '[Administrator]',
                 'EmailFromAddress=news@example.org',
                 '[Feeds]', 'LogLevel=Debug', 'MaxConnections=4', 'Updates=Yes', 'CallbackHost=127.0.0.1',
                 'Port=%d' % self.callback_port, 'DefaultCycle=1']
        for n, (name, path, _) in enumerate(FEEDS):
            lines += ['Feed%dName=%s' % (n, name), 'Feed%dURL=http://127.0.0.1:%d/%s' % (n, self.feeds.port, path)]
        lines += ['[Pages]', 'LogLevel=Debug',
                  'DefaultTemplateHeader=<html><head><meta charset="utf-8"><title><?QVT_PAGENAME?></title></head>'
                  '<body><h1><?QVT_PAGENAME?></h1><ul>',
                  'DefaultTemplateStory=<li><a href="<?QVT_LINK?>"><?QVT_TITLE?></a> (<?QVT_SOURCE?>)</li>',
                  'DefaultTemplateFooter=</ul></body></html>',
                  'DefaultTemplateNoStory=<li>No stories.</li>',
                  'DefaultXMLTemplateStory=<item><title><?QVT_TITLE?></title><link><?QVT_LINK?></link></item>',
                  'DefaultFTPHost=127.0.0.1', 'DefaultFTPPort=%d' % self.ftp_port, 'DefaultFTPUser=' + FTP_USER,
                  'DefaultFTPPass=' + FTP_PASSWORD]
        for n, (name, html, keys, _, _) in enumerate(PAGES):
            lines += ['Page%dName=%s' % (n, name), 'Page%dPage=%s' % (n, html), 'Page%dDaysOld=0' % n]
            lines += ['Page%d%s' % (n, key) for key in keys]
        lines += ['[SMTPSender]', 'UseSmartHost=Yes', 'SmartHost=127.0.0.1', 'SmartPort=%d' % self.smtp_port]
        path = self.path('run', 'vireloft.cfg')
        with open(path, 'wb') as f:
            f.write(('\r\n'.join(lines) + '\r\n').encode())
        # Written before the start.
        stamp = int((self.now() - 60) * 1e9)
        os.utime(path, ns=(stamp, stamp))
        self.stamped[path] = (os.stat(path).st_ino, stamp)

    def config_text(self):
        """The running configuration; empty while it is being replaced."""
        status, body = control_request(self.control_port, 'action=GETCONFIG')
        return body if status == 200 else ''

    def set_config(self, key, value):
        """SETCONFIG of the running configuration with [Feeds] key set."""
        text = set_key(wait_for('GETCONFIG', self.config_text, 30, STEP), 'Feeds', key, value)
        status, answer = control_request(self.control_port, 'action=SETCONFIG', text.encode('latin-1'))
        if status != 200:
            raise SystemExit('SETCONFIG answered %d: %s' % (status, answer))
        wait_for('the new configuration', lambda: '%s=%s' % (key, value) in self.config_text(), 30, STEP)

    def edit_config_file(self, key, value):
        """An edit of the configuration file, taken by the running service."""
        path = self.path('run', 'vireloft.cfg')
        with open(path, 'rb') as f:
            text = f.read().decode('latin-1')
        with open(path + '.new', 'wb') as f:
            f.write(set_key(text, 'Feeds', key, value).encode('latin-1'))
        os.replace(path + '.new', path)
        wait_for('the edited configuration file taken', lambda: '%s=%s' % (key, value) in self.config_text(),
                 30, STEP)

    # Feeds.
    def add_stories(self, name, stories):
        self.stories[name] = list(stories) + self.stories[name]
        self.feeds.set_body(FEED_PATH[name], rss(name, self.stories[name]))

    def notify(self, name):
        """Has the running service download the feed's new body now (an
        update notice; sent again while a download that began before the
        change takes it in)."""
        path = FEED_PATH[name]
        body = urllib.parse.urlencode({'url': 'http://127.0.0.1:%d/%s' % (self.feeds.port, path)}).encode()
        wait_for('the callback server', lambda: listening(self.callback_port), 30, STEP)
        deadline = time.time() + 30
        while time.time() < deadline:
            with urllib.request.urlopen(urllib.request.Request(
                    'http://127.0.0.1:%d/action/notify' % self.callback_port, data=body), timeout=10) as reply:
                if reply.status != 200:
                    raise SystemExit('the notice answered %d' % reply.status)
            if wait_until(lambda: self.feeds.served.get(path, 0) > 0, 3, STEP):
                return
        raise SystemExit('the feed %s was not downloaded after its notice' % name)

    def change(self, name, stories):
        self.add_stories(name, stories)
        self.notify(name)

    # The service.
    def start(self):
        self.start_service({
            'LD_PRELOAD': FAKETIME_LIBRARY,
            'FAKETIME_TIMESTAMP_FILE': self.clock_file,
            'FAKETIME_CACHE_DURATION': '1',
            'FAKETIME_DONT_FAKE_MONOTONIC': '1',
            'TZ': 'UTC',
            # libfaketime is loaded before the sanitizers' runtime.
            'ASAN_OPTIONS': 'verify_asan_link_order=0:' + os.environ.get('ASAN_OPTIONS', ''),
        })
        wait_for('the control server', lambda: listening(self.control_port) or self.service.poll() is not None,
                 60, STEP)
        if self.service.poll() is not None:
            raise SystemExit('the service ended at its start (%d)' % self.service.returncode)
        self.settle()

    def stop(self):
        """SIGTERM and kill -9 in turn."""
        self.stops += 1
        if self.stops % 2 == 1:
            self.service.send_signal(signal.SIGTERM)
            try:
                self.service.wait(60)
            except subprocess.TimeoutExpired:
                raise SystemExit('the service did not stop within 60 s of SIGTERM')
        else:
            self.service.send_signal(signal.SIGKILL)
            self.service.wait()
        self.children.remove(self.service)
        self.service = None

    def clock_steps(self):
        # A request the service dropped (on a loaded machine, one that came
        # while it started) is sent again.
        for attempt in range(50):
            try:
                status, body = control_request(self.control_port, 'action=GETLOG&lines=100000')
                break
            except (ConnectionError, OSError):
                if attempt == 49:
                    raise
                time.sleep(0.2)
        return body.count('The system clock stepped') if status == 200 else 0

    def step_clock(self, seconds):
        """A step of the running service's clock by seconds, seen by it."""
        self.jump(self.now() + seconds)

    def excursion(self, seconds, running):
        """The clock seconds away and back again, while the service runs or
        across stops."""
        if running:
            self.step_clock(seconds)
            self.step_clock(-seconds)
            return
        self.stop()
        self.shift(seconds)
        self.start()
        self.stop()
        self.shift(-seconds)
        self.start()

    # What the channels were given.
    def mail_waiting(self):
        for folder in MAIL_FOLDERS:
            for _, _, files in os.walk(self.path('run', folder)):
                if any(not name.startswith('.') for name in files):
                    return True
        return False

    def service_files(self):
        """The files the service writes its state and pages to."""
        top = self.path('run')
        yield os.path.join(top, 'vireloft.cfg')
        for folder in ('data', 'feeds', 'www') + MAIL_FOLDERS + ('emailsent', 'emailretry'):
            for root, _, files in os.walk(os.path.join(top, folder)):
                for name in files:
                    yield os.path.join(root, name)

    def watch(self):
        """Stamps every file the service writes with the service's clock (as
        a kernel whose clock it is would: libfaketime leaves file times
        alone), records each write of a page file (a new inode or time),
        and takes any change of those files and of the peers' logs as
        activity."""
        stamped = self.stamped
        pages = {self.path('run', local): (page, local) for page, local in LOCAL_FILES}
        sizes = {}
        gets = 0
        while self.watching:
            moved = False
            for path in self.service_files():
                try:
                    st = os.stat(path)
                    if stamped.get(path) == (st.st_ino, st.st_mtime_ns):
                        continue
                    stamp = int(self.now() * 1e9)
                    os.utime(path, ns=(stamp, stamp))
                except OSError:
                    continue
                stamped[path] = (st.st_ino, stamp)
                moved = True
                if path in pages:
                    page, local = pages[path]
                    content = read(path, 'rb')
                    with self.lock:
                        self.file_events.append((self.step, ('file', page, local), digest(content),
                                                 ' '.join(stories_of(content))))
            for log in (self.sink_log, self.ftp_log):
                try:
                    size = os.path.getsize(log)
                except OSError:
                    size = 0
                if size != sizes.get(log):
                    sizes[log] = size
                    moved = True
            if self.feeds.gets != gets:
                gets = self.feeds.gets
                moved = True
            if moved:
                self.activity = time.time()
            time.sleep(0.02)

    def settle(self, bound=SETTLE_BOUND):
        """Waits until the service is idle: no mail waits and nothing moved
        for QUIET seconds."""
        deadline = time.time() + bound
        self.activity = max(self.activity, time.time())
        while time.time() < deadline:
            if self.mail_waiting():
                self.activity = time.time()
            elif time.time() - self.activity >= QUIET:
                return True
            time.sleep(STEP)
        print('  run %s step %d: not idle within %d s' % (self.label, self.step, bound))
        return False

    def collect(self):
        """Takes the peers' new records into the step now ending, and the
        page files and FTP targets as they stand."""
        lines = read(self.sink_log).splitlines()
        for line in lines[self.sink_seen:]:
            record = json.loads(line)
            for rcpt in record['rcpts']:
                self.mails.append((self.step, ('mail', RECIPIENTS.get(rcpt, '?'), rcpt), record['digest'],
                                   ' '.join(record['stories'])))
        self.sink_seen = len(lines)
        lines = read(self.ftp_log).splitlines()
        for line in lines[self.ftp_seen:]:
            record = json.loads(line)
            if record['kind'] in ('stor', 'rename') and record['path'] in FTP_TARGETS:
                self.uploads.append((self.step, ('ftp', FTP_TARGETS[record['path']], record['path']),
                                     record['sha'], ''))
        self.ftp_seen = len(lines)
        snapshot = {}
        for _, local in LOCAL_FILES:
            snapshot['file ' + local] = digest(read(self.path('run', local), 'rb'))
        for remote in FTP_TARGETS:
            snapshot['ftp ' + remote] = digest(read(os.path.join(self.ftp_home, remote.lstrip('/')), 'rb'))
        self.snapshots.append(snapshot)

    def uploaded_all(self):
        """Whether each FTP target holds its page file as it is now."""
        for remote, local in FTP_LOCAL.items():
            there = read(os.path.join(self.ftp_home, remote.lstrip('/')), 'rb')
            if there != read(self.path('run', local), 'rb'):
                return False
        return True

    def deliveries(self):
        with self.lock:
            return self.file_events + self.uploads + self.mails

    def close(self, keep):
        self.watching = False
        if self.service is not None and self.service.poll() is None:
            self.service.send_signal(signal.SIGTERM)
            try:
                self.service.wait(30)
            except subprocess.TimeoutExpired:
                self.service.kill()
        self.stop_children()
        self.feeds.stop()
        if keep:
            print('kept', self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def set_key(text, section, key, value):
    """The configuration text with key of section set to value (added at the
    top of the section when missing)."""
    pattern = re.compile(r'^%s=.*$' % re.escape(key), re.M | re.I)
    start = re.search(r'^\[%s\]\s*$' % re.escape(section), text, re.M | re.I)
    if start is None:
        raise SystemExit('no [%s] section in the configuration' % section)
    following = re.search(r'^\[', text[start.end():], re.M)
    end = start.end() + (following.start() if following else len(text) - start.end())
    body = text[start.end():end]
    if pattern.search(body):
        body = pattern.sub(lambda _: '%s=%s' % (key, value), body, count=1)
    else:
        body = '\r\n%s=%s' % (key, value) + body
    return text[:start.end()] + body + text[end:]


# ---------------------------------------------------------------------------
# The scenario.

def initial_feeds(run):
    run.add_stories('World', [('world/2', 'World story 2', at(-1, 12)), ('world/1', 'World story 1', at(-1, 10))])
    run.add_stories('Лента', [('lenta/2', 'Лента: сообщение 2', None), ('lenta/1', 'Лента: сообщение 1', None)])
    run.add_stories('Roma', [('roma/%d' % n, 'Roma story %d' % n, at(-1, 9)) for n in (3, 2, 1)])


def cross_boundary(run, day):
    """The clock just before the day's 07:00, then waits for it (and the
    publish that follows it) to pass."""
    run.jump(at(day, 6, 59, 57))
    wait_for('07:00 of day %d' % day, lambda: run.now() >= at(day, 7, 0, 12), 30, 0.1)


def ftp_back(run):
    run.start_ftp()
    # A failed upload is tried again on its own: the targets catch up.
    if not wait_until(run.uploaded_all, 20, 0.2):
        print('  run %s: the FTP targets did not catch up within 20 s of the server\'s return' % run.label)


def apply_changes(run, pairs):
    """Feed changes (name, stories) one at a time, each taken in whole
    before the next: how many publishes they make does not hang on timing."""
    for n, (name, stories) in enumerate(pairs):
        if n > 0:
            run.settle()
        run.change(name, stories)


def day_changes(day, hour, pairs, ftp_down=False):
    """A forward jump of the clock to the day's hour, then changes of feeds,
    with the FTP server stopped first when ftp_down."""
    def action(run):
        run.jump(at(day, hour))
        if ftp_down:
            run.stop_ftp()
        apply_changes(run, pairs)
    return action


def changes(*pairs):
    return lambda run: apply_changes(run, pairs)


def undated(n):
    return ('Лента', [('lenta/%d' % n, 'Лента: сообщение %d' % n, None)])


def dated(n, when):
    return ('World', [('world/%d' % n, 'World story %d' % n, when)])


def equal_dated(first, count, when):
    return ('Roma', [('roma/%d' % n, 'Roma story %d' % n, when) for n in range(first + count - 1, first - 1, -1)])


# Each step: its name, what it does to the running service, whether it
# changes what the pages show, and how its clock passes daily 07:00
# boundaries ('wait': by running over one; 'jump': by a forward step over
# some; None: not at all), and the clock step run B makes after its stop
# (seconds, and whether the service runs meanwhile), each there and back.
STEPS = [
    ('first start, day 0 06:30', None, False, None, None),
    ('undated and equal-dated stories', changes(undated(3), equal_dated(4, 2, at(0, 6))), True, None, None),
    ('day 0 07:00 passes', lambda r: cross_boundary(r, 0), False, 'wait', None),
    ('undated story after the boundary', changes(undated(4)), True, None, (-HOUR, True)),
    ('SETCONFIG of a feeds key', lambda r: r.set_config('MaxConnections', '3'), False, None, (HOUR, False)),
    ('day 1 06:00, FTP down, stories',
     day_changes(1, 6, [dated(3, at(1, 5)), equal_dated(6, 1, at(1, 5, 30))], ftp_down=True), True, None, None),
    ('configuration file edit', lambda r: r.edit_config_file('MaxConnections', '2'), False, None, None),
    ('FTP server back', ftp_back, False, None, (DAY, True)),
    ('day 1 07:30, stories', day_changes(1, 7.5, [dated(5, at(1, 7)), undated(5)]), True, 'jump', (-DAY, False)),
    ('day 6 06:30, equal-dated stories', day_changes(6, 6.5, [equal_dated(7, 2, at(6, 6))]), True, 'jump', None),
    ('day 6 07:00 passes', lambda r: cross_boundary(r, 6), False, 'wait', None),
    ('day 9 12:00, dated story', day_changes(9, 12, [dated(6, at(9, 11))]), True, 'jump', None),
    ('SETCONFIG of a feeds key', lambda r: r.set_config('MaxConnections', '4'), False, None, None),
    ('day 13 07:30, stories', day_changes(13, 7.5, [undated(6), equal_dated(9, 1, at(13, 6))]), True, 'jump',
     None),
    ('day 17 09:00, dated story', day_changes(17, 9, [dated(7, at(17, 8))]), True, 'jump', None),
    ('day 20 07:30', day_changes(20, 7.5, []), False, 'jump', None),
]


def scenario(run, with_stops):
    run.start_peers()
    initial_feeds(run)
    run.set_clock(at(0, 6, 29))
    run.write_config()
    started = time.time()
    for index, (name, action, _, _, clock) in enumerate(STEPS):
        run.step = index
        if action is None:
            run.set_clock(at(0, 6, 30))
            run.start()
        else:
            action(run)
            run.settle()
        if with_stops:
            run.stop()
            run.start()
            if clock is not None:
                run.excursion(*clock)
        run.collect()
        print('  run %s %5.1f s  step %2d  %s' % (run.label, time.time() - started, index, name))
        sys.stdout.flush()
    run.stop()


# ---------------------------------------------------------------------------
# The comparison.

def by_key(deliveries):
    out = {}
    for step, key, sha, detail in deliveries:
        out.setdefault(key, []).append((step, sha, detail))
    return out


def scheduled_bounds(recipient_is_weekly):
    """The least and most scheduled mails (after the first start) a
    schedule-only page with changes waiting at each boundary gets."""
    if recipient_is_weekly:
        # 21 daily boundaries lie in the scenario: three weekly ones, each
        # after a change; a jump may serve two at once.
        return 2, 3
    low = high = 0
    waiting = False
    for _, _, changes, boundary, _ in STEPS[1:]:
        if boundary == 'wait' and waiting:
            low += 1
            high += 1
            waiting = False
        elif boundary == 'jump' and waiting:
            high += 1
            waiting = False
        elif boundary == 'jump' and changes:
            # A boundary the jump passed with nothing waiting is still
            # unserved: the step's own changes may go at once (at most once
            # a cycle), or wait for the next boundary.
            high += 1
        if changes:
            waiting = True
    return low, high


def compare(a, b):
    da, db = by_key(a.deliveries()), by_key(b.deliveries())
    keys = sorted(set(da) | set(db), key=lambda k: (k[0], k[1], k[2]))
    differences = []
    print()
    print('%-5s %s %s %5s %5s  %s' % ('chan', short('page'), short('destination', 20), 'A', 'B', 'difference'))
    for key in keys:
        la, lb = da.get(key, []), db.get(key, [])
        shas_a, shas_b = [sha for _, sha, _ in la], [sha for _, sha, _ in lb]
        note = ''
        if shas_a != shas_b:
            at_index = next((i for i in range(min(len(la), len(lb))) if shas_a[i] != shas_b[i]),
                            min(len(la), len(lb)))
            step_a = la[at_index][0] if at_index < len(la) else None
            step_b = lb[at_index][0] if at_index < len(lb) else None
            note = '%+d; delivery %d differs (A step %s, B step %s)' % (len(lb) - len(la), at_index + 1,
                                                                     step_a, step_b)
            if len(la) == len(lb):
                note = 'same count, content differs from delivery %d (A step %s, B step %s)' % (
                    at_index + 1, step_a, step_b)
            differences.append((key, la, lb, at_index))
        print('%-5s %s %s %5d %5d  %s' % (key[0], short(key[1]), short(key[2], 20), len(la), len(lb), note))
    total_a, total_b = sum(len(v) for v in da.values()), sum(len(v) for v in db.values())
    print('%-5s %s %s %5d %5d' % ('all', short(''), short('', 20), total_a, total_b))

    # Per step: what each run delivered, and the files as they stood.
    print()
    print('per step (deliveries A/B; * where the files or FTP targets stood differently after the step)')
    for index, step in enumerate(STEPS):
        ca = sum(1 for s, _, _, _ in a.deliveries() if s == index)
        cb = sum(1 for s, _, _, _ in b.deliveries() if s == index)
        stood = index < len(a.snapshots) and index < len(b.snapshots) and a.snapshots[index] == b.snapshots[index]
        print('  %2d %-44s %3d %3d %s' % (index, step[0][:44], ca, cb, '' if stood else '*'))

    for key, la, lb, at_index in differences:
        print()
        print('%s %s %s: first difference at delivery %d' % (key[0], short(key[1]).rstrip(), key[2],
                                                              at_index + 1))
        for label, entries in (('A', la), ('B', lb)):
            for step, sha, detail in entries[max(0, at_index - 1):at_index + 2]:
                print('  %s step %2d %s %s' % (label, step, sha, detail))

    schedule_faults = []
    print()
    for rcpt, weekly in ((DAILY, False), (WEEKLY, True)):
        low, high = scheduled_bounds(weekly)
        got = [len([m for m in run.mails if m[1][2] == rcpt and m[0] > 0]) for run in (a, b)]
        ok = low <= got[0] <= high
        print('scheduled mails to %s after the first start: A %d, B %d (expected %d to %d)%s'
              % (rcpt, got[0], got[1], low, high, '' if ok else '  FAULT'))
        if not ok:
            schedule_faults.append(rcpt)
    return differences, schedule_faults


def main():
    args = sys.argv[1:]
    if args[:1] == ['--smtp-sink']:
        smtp_sink_main(int(args[1]), args[2])
        return 0
    if args[:1] == ['--ftp-server']:
        ftp_server_main(int(args[1]), args[2], args[3])
        return 0
    report = '--report' in args
    keep = '--keep' in args or bool(os.environ.get('RESTART_EQUIVALENCE_KEEP'))
    args = [a for a in args if a not in ('--report', '--keep')]
    if len(args) != 1:
        raise SystemExit(__doc__)
    if not os.path.exists(FAKETIME_LIBRARY):
        raise SystemExit('libfaketime is not installed (Debian package faketime)')
    started = time.time()
    runs = []
    try:
        for label, with_stops in (('A', False), ('B', True)):
            run = Run(label, args[0])
            runs.append(run)
            print('run %s: %s' % (label, 'a stop after every step, clock steps' if with_stops else 'no stops'))
            scenario(run, with_stops)
        differences, schedule_faults = compare(*runs)
    finally:
        for run in runs:
            run.close(keep)
    print()
    print('%d destinations differ; %.0f s' % (len(differences), time.time() - started))
    if report:
        return 0
    return 1 if differences or schedule_faults else 0


if __name__ == '__main__':
    sys.exit(main())
