#!/usr/bin/python3
"""What is on disk when a page appears, and what holds a page back: the
installed service against local peers.

Usage: publish_order.py BUILD_DIR kill|slow

Installs BUILD_DIR into a fresh folder and serves feeds from this script on
a free 127.0.0.1 port.

kill: three feeds with skip-seen mail to an SMTP sink (aiosmtpd). Each
round adds a story to every feed, starts the service, waits for the page to
show the new stories and kills the service (SIGKILL) 0-20 ms later, then
checks that every feed's seen-story cache on disk holds a line for each of
its stories. The next round's start is the restart. After the last round
the service runs until the mail settles. A story in two different mails
means the page's marks were lost and a whole mail was made again; one mail
received twice was resent by the SMTP sender, killed after the server took
it and before it dropped its copy (the transport's own window, counted
apart). Fails when a cache was short at a kill, or when either kind is
more frequent than about 7 in 36 rounds.

slow: one feed is served at once, the other one byte a second. The page
must appear within a few seconds of the quick feed, with its stories.

Exit status 0 when all held. The scratch folder is removed at the end.
"""
import http.server
import mailbox
import os
import shutil
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'testutil'))
from free_ports import free_port  # noqa: E402
from service_run import ServiceRun, listening, read, wait_for  # noqa: E402

PYTHON = '/usr/bin/python3'
KILLS = 30
# Rounds of 36 whose mail was sent twice before the caches were written off
# the loop, with kills spread over the same 0-20 ms.
OLD_DUPLICATES_IN_36 = 7
FEEDS = ('Alpha', 'Bravo', 'Charlie')
SLOW_BODY_SECONDS = 120
STEP = 0.05


def feed_text(name, count):
    items = ''.join('<item><title>%s story %d</title><link>http://example.org/%s/%d</link>'
                    '<guid>http://example.org/%s/%d</guid><description>Story %d of %s</description></item>'
                    % (name, n, name, n, name, n, n, name) for n in range(count, 0, -1))
    return ('<?xml version="1.0" encoding="utf-8"?>\n<rss version="2.0"><channel><title>%s</title>'
            '<link>http://example.org/%s</link><description>%s</description>%s</channel></rss>\n'
            % (name, name, name, items))


class FeedServer:
    """Feeds from memory; a path in slow is sent one byte a second."""

    def __init__(self):
        self.bodies = {}
        self.slow = set()
        self.served = {}
        self.stopping = threading.Event()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = owner.bodies.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header('Content-Type', 'application/rss+xml')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                if self.path in owner.slow:
                    for i in range(len(body)):
                        if owner.stopping.wait(1):
                            return
                        self.wfile.write(body[i:i + 1])
                        self.wfile.flush()
                else:
                    self.wfile.write(body)
                owner.served.setdefault(self.path, time.time())

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()


class Run(ServiceRun):
    def __init__(self, build):
        super().__init__('vireloft-order-', build)
        self.feeds = FeedServer()
        self.install()

    def write_config(self, feeds, page, smtp_port=None):
        lines = ['[Service]', 'Port=%d' % free_port(), '[Administrator]',
                 'Password=order-' + os.urandom(6).hex(), 'EmailFromAddress=news@example.org',
                 '[Feeds]', 'LogLevel=Debug', 'MaxConnections=4']
        for i, name in enumerate(feeds):
            lines += ['Feed%dName=%s' % (i, name),
                      'Feed%dURL=http://127.0.0.1:%d/%s.xml' % (i, self.feeds.port, name.lower())]
        lines += ['[Pages]', 'Page0Name=Front', 'Page0Page=www/front.html', 'Page0DaysOld=0',
                  'Page0MaxStories=1000'] + page
        if smtp_port is not None:
            lines += ['[SMTPSender]', 'UseSmartHost=Yes', 'SmartHost=127.0.0.1', 'SmartPort=%d' % smtp_port]
        with open(self.path('run', 'vireloft.cfg'), 'w') as f:
            f.write('\r\n'.join(lines) + '\r\n')

    def close(self):
        self.stop_children()
        self.feeds.stop()
        if os.environ.get('PUBLISH_ORDER_KEEP'):
            print('kept', self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def cache_lines(path):
    text = read(path)
    return 0 if text == 'emptycache' else text.count('\n')


def page_shows(run, marks):
    html = read(run.path('run', 'www', 'front.html'))
    return html if all(mark in html for mark in marks) else None


def kill_rounds(run):
    smtp_port = free_port()
    maildir = os.path.join(run.work, 'mail')
    run.spawn([PYTHON, '-m', 'aiosmtpd', '-n', '-l', '127.0.0.1:%d' % smtp_port, '-c',
               'aiosmtpd.handlers.Mailbox', maildir])
    wait_for('the SMTP sink', lambda: listening(smtp_port), 30, STEP)
    run.write_config(FEEDS, ['Page0CacheURLDays=7', 'Page0EnableEmail=Yes',
                             'Page0EmailList=reader@example.org', 'Page0EmailSkipSeen=Yes'], smtp_port)
    short = []
    for n in range(1, KILLS + 1):
        for name in FEEDS:
            run.feeds.bodies['/%s.xml' % name.lower()] = feed_text(name, n).encode()
            # Fetched long ago: due at the start (a new cache has no marker
            # yet; its time would be the fetch's).
            stat = run.path('run', 'feeds', name + '.xml.stat')
            if os.path.exists(run.path('run', 'feeds', name + '.xml')):
                if not os.path.exists(stat):
                    with open(stat, 'w') as f:
                        f.write('0')
                old = time.time() - 3 * 86400
                os.utime(stat, (old, old))
        run.start_service()
        wait_for('round %d on the page' % n,
                 lambda: page_shows(run, ['%s story %d<' % (name, n) for name in FEEDS]), 60, 0.001)
        # Spread over 0-20 ms after the page appeared (8 and 21 are coprime).
        time.sleep((n * 8 % 21) / 1000.0)
        run.service.send_signal(signal.SIGKILL)
        run.service.wait()
        for name in FEEDS:
            lines = cache_lines(run.path('run', 'feeds', name + '.xml.stat.cache'))
            if lines < n:
                short.append('round %d: %s cache has %d of %d stories' % (n, name, lines, n))
    # The last restart delivers what is left.
    run.start_service()
    wait_for('the last page', lambda: page_shows(run, ['%s story %d<' % (name, KILLS) for name in FEEDS]), 60, STEP)

    def mailed():
        """The mails received, by Message-ID: how often each came and the
        rounds whose stories it carries; None until every round's story came."""
        if not os.path.isdir(os.path.join(maildir, 'new')):
            return None
        mails = {}
        for message in mailbox.Maildir(maildir, create=False):
            body = message.as_bytes().replace(b'=\r\n', b'').replace(b'=\n', b'')
            rounds = frozenset(n for n in range(1, KILLS + 1) if b'Alpha story %d<' % n in body)
            received, _ = mails.get(message['Message-ID'], (0, rounds))
            mails[message['Message-ID']] = (received + 1, rounds)
        carried = set().union(*(rounds for _, rounds in mails.values())) if mails else set()
        return mails if len(carried) == KILLS else None
    wait_for('every story mailed', mailed, 90, 0.5)
    time.sleep(2)
    mails = mailed()
    run.service.send_signal(signal.SIGTERM)
    run.service.wait(30)
    made_again = sorted(n for n in range(1, KILLS + 1)
                        if sum(1 for _, rounds in mails.values() if n in rounds) > 1)
    resent = sorted(min(rounds) for received, rounds in mails.values() if received > 1 and rounds)
    allowed = int(KILLS * OLD_DUPLICATES_IN_36 / 36.0 + 0.5) + 1
    print('kills %d, rounds mailed again %d (allowed %d): %s; mails resent %d (allowed %d), first rounds %s'
          % (KILLS, len(made_again), allowed, made_again, len(resent), allowed, resent))
    failed = False
    if short:
        print('feed caches short at a kill:\n  ' + '\n  '.join(short))
        failed = True
    if len(made_again) > allowed:
        print('mails made again more frequent than before')
        failed = True
    if len(resent) > allowed:
        print('mails resent more frequent than the rounds made again before')
        failed = True
    return 1 if failed else 0


def slow_feed(run):
    run.feeds.bodies['/quick.xml'] = feed_text('Quick', 3).encode()
    run.feeds.bodies['/slow.xml'] = feed_text('Slow', 3).encode()[:SLOW_BODY_SECONDS]
    run.feeds.slow.add('/slow.xml')
    run.write_config(('Quick', 'Slow'), [])
    run.start_service()
    quick = wait_for('the quick feed served', lambda: run.feeds.served.get('/quick.xml'), 30, STEP)
    page = wait_for('the page', lambda: page_shows(run, ['Quick story 3<']), 30, STEP)
    late = os.path.getmtime(run.path('run', 'www', 'front.html')) - quick
    print('page %.1f s after the quick feed' % late)
    if 'Slow story' in page:
        print('the slow feed was not slow')
        return 1
    if late > 20:
        print('the page waited for the slow feed')
        return 1
    run.service.send_signal(signal.SIGTERM)
    run.service.wait(30)
    return 0


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ('kill', 'slow'):
        raise SystemExit(__doc__)
    run = Run(sys.argv[1])
    try:
        return kill_rounds(run) if sys.argv[2] == 'kill' else slow_feed(run)
    finally:
        run.close()


if __name__ == '__main__':
    sys.exit(main())
