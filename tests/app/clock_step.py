#!/usr/bin/python3
"""The installed service when its wall clock jumps a day forward while it
runs (a resume from suspend), under libfaketime.

Usage: clock_step.py BUILD_DIR

Installs BUILD_DIR into a fresh folder, serves one feed from this script on
a free 127.0.0.1 port and takes the page's mail with an SMTP sink
(aiosmtpd). The service runs with its clock read through libfaketime from
a file this script writes; the monotonic clock stays the real one. Once the
page and its mail show the first story, the feed gets a second story and
the clock moves a day on. The service must log the step, must not publish
and mail the story it already had again, and must publish the second story
(downloaded at once: the feed's boundary passed) within seconds.

Exit status 0 when all held. The scratch folder is removed at the end.
"""
import http.server
import mailbox
import os
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'testutil'))
from free_ports import free_port  # noqa: E402
from service_run import ServiceRun, listening, read, wait_for, wait_until  # noqa: E402

PYTHON = '/usr/bin/python3'
FAKETIME_LIBRARY = '/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1'
STEP = 0.1


def feed_text(count):
    items = ''.join('<item><title>Clock story %d</title><link>http://example.org/clock/%d</link>'
                    '<guid>http://example.org/clock/%d</guid></item>' % (n, n, n) for n in range(count, 0, -1))
    return ('<?xml version="1.0" encoding="utf-8"?>\n<rss version="2.0"><channel><title>Clock</title>'
            '<link>http://example.org/clock</link><description>Clock</description>%s</channel></rss>\n'
            % items).encode()


class FeedServer:
    """One feed from memory; counts its downloads."""

    def __init__(self):
        self.body = feed_text(1)
        self.downloads = 0
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = owner.body
                owner.downloads += 1
                self.send_response(200)
                self.send_header('Content-Type', 'application/rss+xml')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Run(ServiceRun):
    def __init__(self, build):
        super().__init__('vireloft-clock-', build)
        self.feeds = FeedServer()
        self.clock_file = self.path('faketime')
        self.install()

    def set_clock(self, offset):
        """The service's clock runs offset (libfaketime's "+1d" form) from
        the real one, from its next reading of the file."""
        temporary = self.clock_file + '.new'
        with open(temporary, 'w') as f:
            f.write(offset + '\n')
        os.replace(temporary, self.clock_file)

    def write_config(self, smtp_port):
        lines = ['[Service]', 'Port=%d' % free_port(), '[Administrator]',
                 'Password=clock-' + os.urandom(6).hex(), 'EmailFromAddress=news@example.org',
                 '[Feeds]', 'LogLevel=Debug', 'Feed0Name=Clock',
                 'Feed0URL=http://127.0.0.1:%d/clock.xml' % self.feeds.port, 'Feed0Time=0:00', 'Feed0Cycle=24',
                 '[Pages]', 'LogLevel=Debug', 'Page0Name=Front', 'Page0Page=www/front.html', 'Page0DaysOld=0',
                 'Page0Time=0:00', 'Page0Cycle=24', 'Page0EnableEmail=Yes', 'Page0EmailList=reader@example.org',
                 '[SMTPSender]', 'UseSmartHost=Yes', 'SmartHost=127.0.0.1', 'SmartPort=%d' % smtp_port]
        with open(self.path('run', 'vireloft.cfg'), 'w') as f:
            f.write('\r\n'.join(lines) + '\r\n')

    def start_faked(self):
        self.set_clock('+0')
        return self.start_service({
            'LD_PRELOAD': FAKETIME_LIBRARY,
            'FAKETIME_TIMESTAMP_FILE': self.clock_file,
            'FAKETIME_CACHE_DURATION': '1',
            'FAKETIME_DONT_FAKE_MONOTONIC': '1',
            'TZ': 'UTC',
            # libfaketime is loaded before the sanitizers' runtime.
            'ASAN_OPTIONS': 'verify_asan_link_order=0:' + os.environ.get('ASAN_OPTIONS', ''),
        })

    def page(self):
        return read(self.path('run', 'www', 'front.html'))

    def logs(self):
        folder = self.path('run', 'logs')
        names = os.listdir(folder) if os.path.isdir(folder) else []
        return ''.join(read(os.path.join(folder, name)) for name in sorted(names))

    def close(self):
        ServiceRun.close(self)
        self.feeds.stop()
        if os.environ.get('CLOCK_STEP_KEEP'):
            print('kept', self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def mails(maildir):
    """The bodies of the mails received, oldest first."""
    if not os.path.isdir(os.path.join(maildir, 'new')):
        return []
    found = []
    for key, message in mailbox.Maildir(maildir, create=False).items():
        body = message.as_bytes().replace(b'=\r\n', b'').replace(b'=\n', b'')
        found.append((os.path.getmtime(os.path.join(maildir, 'new', key)), body))
    return [body for _, body in sorted(found)]


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    if not os.path.exists(FAKETIME_LIBRARY):
        raise SystemExit('libfaketime is not installed (Debian package faketime)')
    run = Run(sys.argv[1])
    try:
        smtp_port = free_port()
        maildir = run.path('mail')
        run.spawn([PYTHON, '-m', 'aiosmtpd', '-n', '-l', '127.0.0.1:%d' % smtp_port, '-c',
                   'aiosmtpd.handlers.Mailbox', maildir])
        wait_for('the SMTP sink', lambda: listening(smtp_port), 30, STEP)
        run.write_config(smtp_port)
        run.start_faked()
        wait_for('the first story on the page', lambda: 'Clock story 1<' in run.page(), 60, STEP)
        wait_for('the first mail', lambda: mails(maildir), 60, STEP)
        # Nothing more is due today.
        time.sleep(2)
        before = mails(maildir)
        if len(before) != 1:
            print('%d mails before the step, not 1' % len(before))
            return 1

        run.feeds.body = feed_text(2)
        stepped = time.time()
        run.set_clock('+1d')
        shown = wait_until(lambda: 'Clock story 2<' in run.page(), 20, STEP)
        late = time.time() - stepped
        # The mail of the new page, and time for any other to come.
        wait_until(lambda: len(mails(maildir)) > 1, 20, STEP)
        time.sleep(3)
        after = mails(maildir)[1:]
        logs = run.logs()
        failed = False
        if 'The system clock stepped forward by 86400 seconds' not in logs:
            print('the step was not logged')
            failed = True
        if not shown:
            print('the second story was not published within 20 s of the step')
            failed = True
        else:
            print('second story published %.1f s after the step' % late)
        old_only = [body for body in after if b'Clock story 2<' not in body]
        if old_only:
            print('%d mails after the step held only the story mailed before' % len(old_only))
            failed = True
        if len(after) != 1:
            print('%d mails after the step, not 1' % len(after))
            failed = True
        return 1 if failed else 0
    finally:
        run.close()


if __name__ == '__main__':
    sys.exit(main())
