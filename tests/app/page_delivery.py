#!/usr/bin/python3
"""Each change of a page goes out once on each channel: the installed
service against local peers.

Usage: page_delivery.py BUILD_DIR triggers|kill [--kills N]

Installs BUILD_DIR into a fresh folder, serves a feed from this script on a
free 127.0.0.1 port, takes the page's mail with an SMTP sink (aiosmtpd) and
its upload with pyftpdlib (tests/fixtures/ftp/ftp_server.py).

triggers: runs, one after the other, the events that publish the page
(the first start, a restart, a reload by SETCONFIG that changes nothing
on the page followed by a download of the unchanged feed, a recipient
added by SETCONFIG, a story template edited, FTP switched on, a new story
at a start) and counts the mails each brings, by recipient, and the uploads
of the page. Prints the counts of each; fails when one differs from what
the change calls for.

kill: each round adds a story, starts the service, waits for the page to
show it and kills the service (SIGKILL) 0-20 ms later; the next start must
upload the page: the server's copy shows the round's story within a bound.
10 rounds, or N.

Exit status 0 when all held. The scratch folder is removed at the end
(PAGE_DELIVERY_KEEP=1 keeps it).
"""
import collections
import http.server
import mailbox
import os
import re
import shutil
import signal
import sys
import threading
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'testutil'))
from free_ports import free_port  # noqa: E402
from service_run import ServiceRun, control_request, listening, read, wait_for, wait_until  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = '/usr/bin/python3'
FTP_USER = 'webuser'
FTP_PASSWORD = 'delivery-' + os.urandom(4).hex()
# Seconds without a new mail or upload after which a trigger is done.
QUIET = 3
STEP = 0.05


def feed_text(count):
    items = ''.join('<item><title>News story %d</title><link>http://example.org/news/%d</link>'
                    '<guid>http://example.org/news/%d</guid><description>Story %d</description></item>'
                    % (n, n, n, n) for n in range(count, 0, -1))
    return ('<?xml version="1.0" encoding="utf-8"?>\n<rss version="2.0"><channel><title>News</title>'
            '<link>http://example.org/news</link><description>News</description>%s</channel></rss>\n' % items)


class FeedServer:
    """One feed from memory; counts its downloads."""

    def __init__(self):
        self.body = b''
        self.gets = 0
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = owner.body
                self.send_response(200)
                self.send_header('Content-Type', 'application/rss+xml')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                owner.gets += 1

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Run(ServiceRun):
    def __init__(self, build):
        super().__init__('vireloft-delivery-', build)
        self.feed = FeedServer()
        self.control_port = free_port()
        self.callback_port = free_port()
        self.smtp_port = free_port()
        self.maildir = self.path('mail')
        self.ftp_home = self.path('ftp')
        self.ftp_log = self.path('ftp.log')
        self.install()

    def start_peers(self):
        self.spawn([PYTHON, '-m', 'aiosmtpd', '-n', '-l', '127.0.0.1:%d' % self.smtp_port, '-c',
                    'aiosmtpd.handlers.Mailbox', self.maildir])
        os.makedirs(os.path.join(self.ftp_home, 'www'))
        port_file = self.path('ftp.port')
        self.spawn([PYTHON, os.path.join(SOURCE, 'tests', 'fixtures', 'ftp', 'ftp_server.py'), port_file,
                    self.ftp_home, FTP_USER, FTP_PASSWORD, self.ftp_log, 'normal'])
        wait_for('the SMTP sink', lambda: listening(self.smtp_port), 30, STEP)
        self.ftp_port = int(wait_for('the FTP server', lambda: read(port_file).strip(), 30, STEP))

    def write_config(self, page):
        lines = ['[Service]', 'Port=%d' % self.control_port, '[Administrator]',
                 'EmailFromAddress=news@example.org',
                 '[Feeds]', 'LogLevel=Debug', 'Updates=Yes', 'CallbackHost=127.0.0.1',
                 'Port=%d' % self.callback_port,
                 'Feed0Name=News', 'Feed0URL=http://127.0.0.1:%d/news.xml' % self.feed.port,
                 '[Pages]', 'LogLevel=Debug', 'Page0Name=Front', 'Page0Page=www/front.html', 'Page0DaysOld=0',
                 'Page0FTPHost=127.0.0.1', 'Page0FTPPort=%d' % self.ftp_port, 'Page0FTPUser=' + FTP_USER,
                 'Page0FTPPass=' + FTP_PASSWORD, 'Page0FTPFileName=/www/front.html'] + page + [
                 '[SMTPSender]', 'UseSmartHost=Yes', 'SmartHost=127.0.0.1', 'SmartPort=%d' % self.smtp_port]
        with open(self.path('run', 'vireloft.cfg'), 'w') as f:
            f.write('\r\n'.join(lines) + '\r\n')

    def pages_log(self):
        return read(self.path('run', 'logs', 'Page Publisher.log'))

    def publishes(self):
        """Publishes of the page so far: each gives its file or says it is unchanged."""
        log = self.pages_log()
        return (log.count("Published HTML page") +
                log.count("Page 'Front' unchanged for file"))

    def mails(self):
        """Mails received, one per recipient: a list of addresses."""
        if not os.path.isdir(os.path.join(self.maildir, 'new')):
            return []
        out = []
        for message in mailbox.Maildir(self.maildir, create=False):
            out += [a.strip() for a in (message['X-RcptTo'] or '').split(',') if a.strip()]
        return out

    def uploads(self):
        return sum(1 for line in read(self.ftp_log).splitlines() if line.startswith('STOR ') and 'front' in line)

    def queued_mail(self):
        """Whether a mail waits in the service's queue."""
        for folder in ('emailqueue', 'emailprocess'):
            for _, _, files in os.walk(self.path('run', folder)):
                if any(not name.startswith('.') for name in files):
                    return True
        return False

    def set_config(self, edit):
        status, body = control_request(self.control_port, 'action=GETCONFIG')
        if status != 200:
            raise SystemExit('GETCONFIG answered %d' % status)
        text = edit(body)
        publishes = self.publishes()
        status, answer = control_request(self.control_port, 'action=SETCONFIG', text.encode('latin-1'))
        if status != 200:
            raise SystemExit('SETCONFIG answered %d: %s' % (status, answer))
        wait_for('the page published after SETCONFIG', lambda: self.publishes() > publishes, 30, STEP)

    def start(self):
        publishes = self.publishes()
        self.start_service()
        wait_for('the control server', lambda: listening(self.control_port), 30, STEP)
        wait_for('the page published at the start', lambda: self.publishes() > publishes, 30, STEP)

    def stop(self):
        if self.service is not None and self.service.poll() is None:
            self.service.send_signal(signal.SIGTERM)
            self.service.wait(30)

    def settle(self):
        """Waits until no mail waits in the queue and nothing new came for QUIET seconds."""
        last = (len(self.mails()), self.uploads())
        quiet_since = time.time()
        deadline = time.time() + 60
        while time.time() < deadline:
            time.sleep(0.2)
            now = (len(self.mails()), self.uploads())
            if now != last or self.queued_mail():
                last = now
                quiet_since = time.time()
            elif time.time() - quiet_since >= QUIET:
                return
        raise SystemExit('the mail and uploads did not settle')

    def close(self):
        self.stop()
        self.stop_children()
        self.feed.stop()
        if os.environ.get('PAGE_DELIVERY_KEEP'):
            print('kept', self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def replace_key(text, key, value):
    """The configuration text with key's line set to value (added to the
    [Pages] section when missing)."""
    pattern = re.compile(r'^%s=.*$' % re.escape(key), re.M | re.I)
    if pattern.search(text):
        return pattern.sub(lambda _: '%s=%s' % (key, value), text)
    return re.sub(r'^\[Pages\]\s*$', lambda m: m.group(0) + '\r\n%s=%s' % (key, value), text, count=1,
                  flags=re.M | re.I)


def make_feed_due(run):
    """Marks the feed downloaded long ago: it is due at the next start."""
    stat = run.path('run', 'feeds', 'News.xml.stat')
    if os.path.exists(run.path('run', 'feeds', 'News.xml')):
        if not os.path.exists(stat):
            with open(stat, 'w') as f:
                f.write('0')
        old = time.time() - 3 * 86400
        os.utime(stat, (old, old))


def triggers(run):
    run.start_peers()
    run.feed.body = feed_text(3).encode()
    run.write_config(['Page0EnableEmail=Yes', 'Page0EmailList=reader@example.org', 'Page0FTP=No'])

    def restart():
        run.stop()
        run.start()

    def feed_cycle():
        gets = run.feed.gets
        body = urllib.parse.urlencode({'url': 'http://127.0.0.1:%d/news.xml' % run.feed.port}).encode()
        with urllib.request.urlopen(urllib.request.Request(
                'http://127.0.0.1:%d/action/notify' % run.callback_port, data=body), timeout=10) as reply:
            if reply.status != 200:
                raise SystemExit('notice answered %d' % reply.status)
        wait_for('the feed downloaded again', lambda: run.feed.gets > gets, 30, STEP)

    def reload_and_download():
        # A reload that changes nothing on the page, the feed downloaded
        # again right after it.
        run.set_config(lambda t: replace_key(t, 'Page0EmailSkipSeen', 'No'))
        feed_cycle()

    def new_story():
        # A story more, downloaded at the next start.
        run.feed.body = feed_text(4).encode()
        run.stop()
        make_feed_due(run)
        run.start_service()
        wait_for('the new story on the page',
                 lambda: 'News story 4<' in read(run.path('run', 'www', 'front.html')), 30, STEP)

    # (name, action, recipients expected, uploads expected)
    steps = [
        ('first start', run.start, ['reader@example.org'], 0),
        ('restart', restart, [], 0),
        ('SETCONFIG, feed downloaded', reload_and_download, [], 0),
        ('SETCONFIG adds a recipient',
         lambda: run.set_config(lambda t: replace_key(t, 'Page0EmailList', 'reader@example.org,new@example.org')),
         ['new@example.org'], 0),
        ('story template edited',
         lambda: run.set_config(lambda t: replace_key(t, 'Page0TemplateStory',
                                                      '<p class="story"><?QVT_TITLE?></p>')),
         ['new@example.org', 'reader@example.org'], 0),
        ('FTP switched on', lambda: run.set_config(lambda t: replace_key(t, 'Page0FTP', 'Yes')), [], 1),
        ('restart', restart, [], 0),
        ('new story', new_story, ['new@example.org', 'reader@example.org'], 1),
    ]
    failed = []
    print('%-30s %-28s %s' % ('trigger', 'mails (by recipient)', 'uploads'))
    for name, action, want_mails, want_uploads in steps:
        mails_before, uploads_before = collections.Counter(run.mails()), run.uploads()
        action()
        run.settle()
        got_mails = sorted((collections.Counter(run.mails()) - mails_before).elements())
        got_uploads = run.uploads() - uploads_before
        ok = got_mails == sorted(want_mails) and got_uploads == want_uploads
        print('%-30s %-28s %d%s' % (name, ','.join(got_mails) or '-', got_uploads,
                                    '' if ok else '   (expected %s, %d)' % (','.join(want_mails) or '-',
                                                                           want_uploads)))
        if not ok:
            failed.append(name)
    run.stop()
    if failed:
        print('wrong counts for: ' + ', '.join(failed))
        return 1
    return 0


def kill_rounds(run, kills):
    run.start_peers()
    run.write_config(['Page0FTP=Yes'])
    remote = os.path.join(run.ftp_home, 'www', 'front.html')
    lost = []
    before_kill = 0
    for n in range(1, kills + 1):
        run.feed.body = feed_text(n).encode()
        make_feed_due(run)
        run.start_service()
        wait_for('round %d on the page' % n,
                 lambda: 'News story %d<' % n in read(run.path('run', 'www', 'front.html')), 60, 0.001)
        # Spread over 0-20 ms after the page appeared (8 and 21 are coprime).
        time.sleep((n * 8 % 21) / 1000.0)
        run.service.send_signal(signal.SIGKILL)
        run.service.wait()
        if 'News story %d<' % n in read(remote):
            before_kill += 1
            continue
        # Not on the server yet: the next start uploads it.
        run.start_service()
        if not wait_until(lambda: 'News story %d<' % n in read(remote), 20, STEP):
            lost.append(n)
        run.stop()
    print('kills %d: uploaded before the kill %d, by the next start %d, lost %d %s'
          % (kills, before_kill, kills - before_kill - len(lost), len(lost), lost))
    return 1 if lost else 0


def main():
    args = sys.argv[1:]
    kills = 10
    if '--kills' in args:
        at = args.index('--kills')
        kills = int(args[at + 1])
        del args[at:at + 2]
    if len(args) != 2 or args[1] not in ('triggers', 'kill'):
        raise SystemExit(__doc__)
    run = Run(args[0])
    ok = False
    try:
        result = triggers(run) if args[1] == 'triggers' else kill_rounds(run, kills)
        ok = result == 0
        return result
    finally:
        if not ok:
            sys.stderr.write('--- Page Publisher.log ---\n' + run.pages_log()[-4000:])
            sys.stderr.write('--- service output ---\n' + read(run.path('service.out'))[-2000:])
        run.close()


if __name__ == '__main__':
    sys.exit(main())
