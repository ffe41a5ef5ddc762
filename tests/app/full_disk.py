#!/usr/bin/python3
"""A full disk under the installed service: nothing it could not write is
lost once space returns, and what it writes stays whole.

Usage: full_disk.py BUILD_DIR

Runs itself again in a mount namespace of its own (unshare -m), where three
small tmpfs file systems take the service's feed folder, its page folder
and its mail folders (linked from the installed working folder). A feed is
served from this script on a free 127.0.0.1 port; the page's mail goes to an
SMTP sink (aiosmtpd). The page takes two feeds, has an HTML and an XML file
and is mailed.

1. The first publish goes through (one mail).
2. The feed folder is full when a new story of one feed is downloaded: the
   feeds log
   names the cache file and the reason, no server status, and no empty file
   is left in the folder.
3. Space in the feed folder again, a new story of the other feed; the page
   folder has room for one page file and the mail folders none: the
   publish writes neither page file
   (both keep the first publish), queues no mail, and says so.
4. Space everywhere: within seconds, and without another download, both
   page files show the new story and one mail carries it.

Exit status 0 when all held, 77 when no mount namespace can be made. The
scratch folder is removed at the end (FULL_DISK_KEEP=1 keeps it).
"""
import errno
import http.server
import mailbox
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'testutil'))
from free_ports import free_port  # noqa: E402
from service_run import ServiceRun, listening, read, wait_for  # noqa: E402

PYTHON = '/usr/bin/python3'
INSIDE = 'FULL_DISK_NAMESPACE'
STEP = 0.05
# Each small file system: room for the few files the service puts there.
DISK_BYTES = 1024 * 1024
MAIL_FOLDERS = ('emailprocess', 'emailqueue', 'emailout', 'emailsent', 'emailretry', 'emailerror')


def feed_text(name, count):
    """A feed of count stories "<name> story <n>"."""
    low = name.lower()
    items = ''.join('<item><title>%s story %d</title><link>http://example.org/%s/%d</link>'
                    '<guid>http://example.org/%s/%d</guid><description>Story %d</description></item>'
                    % (name, n, low, n, low, n, n) for n in range(count, 0, -1))
    return ('<?xml version="1.0" encoding="utf-8"?>\n<rss version="2.0"><channel><title>%s</title>'
            '<link>http://example.org/%s</link><description>%s</description>%s</channel></rss>\n'
            % (name, low, name, items)).encode()


class FeedServer:
    """Feeds from memory by path ("/news.xml": bodies["news"]); counts the
    downloads."""

    def __init__(self):
        self.bodies = {}
        self.gets = 0
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = owner.bodies.get(self.path.strip('/').split('.')[0], b'')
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
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def fill(folder, leave=0):
    """Fills the file system of folder with a filler file, then frees leave
    bytes of it."""
    path = os.path.join(folder, 'filler')
    chunk = b'\0' * 4096
    with open(path, 'wb', buffering=0) as f:
        while True:
            try:
                f.write(chunk)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                break
        if leave > 0:
            f.truncate(max(0, f.tell() - leave))


def unfill(folder):
    os.remove(os.path.join(folder, 'filler'))


class Run(ServiceRun):
    def __init__(self, build):
        super().__init__('vireloft-full-disk-', build)
        self.feed = FeedServer()
        self.control_port = free_port()
        self.callback_port = free_port()
        self.smtp_port = free_port()
        self.maildir = self.path('mail')
        self.install()
        # The small file systems, linked from the working folder.
        self.disks = {}
        for name in ('feeds', 'www', 'mail'):
            disk = self.path('disks', name)
            os.makedirs(disk)
            subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=%d' % DISK_BYTES, 'tmpfs', disk], check=True)
            self.disks[name] = disk
        os.symlink(self.disks['feeds'], self.path('run', 'feeds'))
        os.symlink(self.disks['www'], self.path('run', 'www'))
        for folder in MAIL_FOLDERS:
            os.makedirs(os.path.join(self.disks['mail'], folder))
            os.symlink(os.path.join(self.disks['mail'], folder), self.path('run', folder))

    def start_peers(self):
        self.spawn([PYTHON, '-m', 'aiosmtpd', '-n', '-l', '127.0.0.1:%d' % self.smtp_port, '-c',
                    'aiosmtpd.handlers.Mailbox', self.maildir])
        wait_for('the SMTP sink', lambda: listening(self.smtp_port), 30, STEP)

    def write_config(self):
        lines = ['[Service]', 'Port=%d' % self.control_port, '[Administrator]',
                 'EmailFromAddress=news@example.org',
                 '[Feeds]', 'LogLevel=Debug', 'Updates=Yes', 'CallbackHost=127.0.0.1',
                 'Port=%d' % self.callback_port,
                 'Feed0Name=News', 'Feed0URL=%s' % self.url('news'),
                 'Feed1Name=More', 'Feed1URL=%s' % self.url('more'),
                 '[Pages]', 'LogLevel=Debug', 'Page0Name=Front', 'Page0Page=www/front.html', 'Page0DaysOld=0',
                 'Page0EnableXML=Yes', 'Page0XMLFileName=www/front.xml',
                 'Page0EnableEmail=Yes', 'Page0EmailList=reader@example.org',
                 '[SMTPSender]', 'UseSmartHost=Yes', 'SmartHost=127.0.0.1', 'SmartPort=%d' % self.smtp_port]
        with open(self.path('run', 'vireloft.cfg'), 'w') as f:
            f.write('\r\n'.join(lines) + '\r\n')

    def log(self, name):
        return read(self.path('run', 'logs', name + '.log'))

    def mails(self, text):
        """Mails received whose text holds text."""
        if not os.path.isdir(os.path.join(self.maildir, 'new')):
            return 0
        return sum(1 for message in mailbox.Maildir(self.maildir, create=False)
                   if text in message.as_string())

    def page(self, name):
        return read(self.path('run', 'www', name))

    def url(self, name):
        return 'http://127.0.0.1:%d/%s.xml' % (self.feed.port, name)

    def notify(self, name):
        """Has the service download a feed now (an update notice)."""
        gets = self.feed.gets
        body = urllib.parse.urlencode({'url': self.url(name)}).encode()
        with urllib.request.urlopen(urllib.request.Request(
                'http://127.0.0.1:%d/action/notify' % self.callback_port, data=body), timeout=10) as reply:
            if reply.status != 200:
                raise SystemExit('notice answered %d' % reply.status)
        wait_for('the feed downloaded', lambda: self.feed.gets > gets, 30, STEP)

    def close(self):
        if self.service is not None and self.service.poll() is None:
            self.service.send_signal(signal.SIGTERM)
            self.service.wait(30)
        self.stop_children()
        self.feed.stop()
        for disk in self.disks.values():
            subprocess.run(['umount', disk], check=False)
        if os.environ.get('FULL_DISK_KEEP'):
            print('kept', self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def empty_files(folder):
    out = []
    for root, _, files in os.walk(folder):
        out += [os.path.join(root, name) for name in files if os.path.getsize(os.path.join(root, name)) == 0]
    return out


def scenario(run):
    failures = []

    def check(what, ok):
        print('%-70s %s' % (what, 'ok' if ok else 'FAILED'))
        if not ok:
            failures.append(what)

    run.start_peers()
    run.feed.bodies = {'news': feed_text('News', 3), 'more': feed_text('More', 3)}
    run.write_config()
    run.start_service()
    wait_for('the control server', lambda: listening(run.control_port), 30, STEP)
    wait_for('the first mail', lambda: run.mails('News story 3') == 1, 30, STEP)
    check('first publish: both page files', 'More story 3<' in run.page('front.html') and
          'More story 3<' in run.page('front.xml'))

    # The feed folder is full at the download of a new story.
    fill(run.disks['feeds'])
    run.feed.bodies['news'] = feed_text('News', 4)
    run.notify('news')
    line = "Feed 'News': not updated: cannot write the cache file 'feeds/News.xml': No space left on device"
    wait_for('the cache failure in the feeds log', lambda: line in run.log('Feeds'), 30, STEP)
    feeds_log = run.log('Feeds')
    check('the cache failure names no server status',
          'Internal Server Error' not in feeds_log and '(500)' not in feeds_log)
    check('no empty file in the feed folder', empty_files(run.disks['feeds']) == [])

    # Space for the feed; the page folder holds one page file more, the
    # mail folders nothing.
    unfill(run.disks['feeds'])
    fill(run.disks['www'], leave=4096)
    fill(run.disks['mail'])
    run.feed.bodies['more'] = feed_text('More', 4)
    run.notify('more')
    wait_for('the publish that did not complete',
             lambda: "Page 'Front': publish not completed: its files keep the last publish" in run.log(
                 'Page Publisher') and "Page 'Front': publish tried again in" in run.log('Page Publisher'),
             30, STEP)
    html, xml = run.page('front.html'), run.page('front.xml')
    check('both page files keep the first publish',
          'More story 3<' in html and 'More story 4<' not in html and 'More story 4<' not in xml)
    failed = [name for name in ('front.html', 'front.xml')
              if "cannot write 'www/%s': No space left on device" % name in run.log('Page Publisher')]
    print('page files that could not be written: %s (%d and %d bytes)' % (', '.join(failed), len(html), len(xml)))
    check('the page failure names its file and the reason', failed != [])
    check('no mail of the new story yet', run.mails('More story 4') == 0)

    # Space again: the publish goes again by itself, without a download.
    gets = run.feed.gets
    unfill(run.disks['www'])
    unfill(run.disks['mail'])
    started = time.time()
    done = wait_for('the new story on both files and in a mail',
                    lambda: 'More story 4<' in run.page('front.html') and 'More story 4<' in run.page('front.xml')
                    and run.mails('More story 4') >= 1, 60, STEP)
    print('published and mailed %.1f s after space returned' % (time.time() - started))
    time.sleep(3)
    check('the mail of the new story went once', done and run.mails('More story 4') == 1)
    check('no download was needed', run.feed.gets == gets)
    return 1 if failures else 0


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    if os.environ.get(INSIDE) != '1':
        unshare = shutil.which('unshare') or '/usr/bin/unshare'
        probe = subprocess.run([unshare, '-m', 'true'], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            print('no mount namespace can be made here: skipped')
            return 77
        os.environ[INSIDE] = '1'
        os.execv(unshare, [unshare, '-m', '--propagation', 'private', PYTHON, os.path.abspath(__file__)] +
                 sys.argv[1:])
    run = Run(sys.argv[1])
    try:
        return scenario(run)
    finally:
        run.close()


if __name__ == '__main__':
    sys.exit(main())
