#!/usr/bin/python3
"""An OPML list from another host names this machine: nothing goes there.

Usage: opml_remote_list.py BUILD_DIR

Runs in a network namespace of its own (made with unshare -n; exit 77 where
none can be made) joined by a veth pair to a second one, the remote peer:
10.9.8.1 here, 10.9.8.2 there. The peer serves an OPML list whose outlines
name this machine in the ways an address can be written: a stub that
records every connection and request, and the control server with PAUSE
and CLEARPUBLISHERCACHE in the query. The installed service takes the list
(OpmlEntry0), stores it and, started again, makes feeds of it. A list the
administrator keeps (a local file) names the same stub. Checks: every
outline of the remote list is refused and logged, with its feed and URL;
the stub sees only the local list's feed; GETSTATUS answers RUNNING
throughout and the control server never saw PAUSE. Exit status 0 when all
held.
"""
import html
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'testutil'))
from service_run import ServiceRun, feeds_log, listening, read, running_status, stop, wait_for  # noqa: E402

PYTHON = '/usr/bin/python3'
BOUND = 60
HERE = '10.9.8.1'
PEER = '10.9.8.2'
CONTROL_PORT = 10000
STUB_PORT = 10080
LIST_PORT = 8080

# This machine as an outline may write it; HERE is its own address on the
# link to the peer.
SPELLINGS = ['127.0.0.1', '127.1', '0x7f.1', '2130706433', '[::ffff:127.0.0.1]', '0.0.0.0', 'localhost', HERE]

STUB = r'''
import socket, sys, threading
log = open(sys.argv[2], 'ab', buffering=0)
lock = threading.Lock()
try:
    server = socket.socket(socket.AF_INET6)
    server.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(('::', int(sys.argv[1])))
except OSError:
    server = socket.socket(socket.AF_INET)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(('0.0.0.0', int(sys.argv[1])))
server.listen(64)
open(sys.argv[3], 'w').close()
feed = (b'<?xml version="1.0"?><rss version="2.0"><channel><title>local</title>'
        b'<item><title>local story</title><link>http://example.org/local</link></item></channel></rss>')
def serve(conn, peer):
    with conn:
        data = b''
        conn.settimeout(10)
        try:
            while b'\r\n\r\n' not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        with lock:
            log.write(b'CONNECTION ' + str(peer[0]).encode() + b' ' + data.split(b'\r\n')[0] + b'\n')
        try:
            conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nConnection: close\r\n'
                         b'Content-Length: %d\r\n\r\n' % len(feed) + feed)
        except OSError:
            pass
while True:
    conn, peer = server.accept()
    threading.Thread(target=serve, args=(conn, peer), daemon=True).start()
'''


def sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


class Run(ServiceRun):
    def __init__(self, build):
        super().__init__('vireloft-opml-remote-', build)
        self.peer = None

    def link_peer(self):
        """The peer's namespace, a child's, joined to this one by a veth pair."""
        sh('ip', 'link', 'set', 'lo', 'up')
        self.peer = self.spawn(['unshare', '-n', 'sleep', '600'])
        pid = str(self.peer.pid)
        wait_for('the peer namespace', lambda: os.readlink('/proc/%s/ns/net' % pid) !=
                 os.readlink('/proc/self/ns/net'), 10, step=0.05)
        sh('ip', 'link', 'add', 'vl-here', 'type', 'veth', 'peer', 'name', 'vl-peer')
        sh('ip', 'link', 'set', 'vl-peer', 'netns', pid)
        sh('ip', 'addr', 'add', HERE + '/24', 'dev', 'vl-here')
        sh('ip', 'link', 'set', 'vl-here', 'up')
        for step in (['ip', 'link', 'set', 'lo', 'up'], ['ip', 'addr', 'add', PEER + '/24', 'dev', 'vl-peer'],
                     ['ip', 'link', 'set', 'vl-peer', 'up']):
            sh('nsenter', '-t', pid, '-n', *step)
        return pid

    def start(self):
        self.install()
        pid = self.link_peer()
        # The remote list, served by the peer.
        served = self.path('peer')
        os.makedirs(served)
        outlines = []
        self.remote = []
        for i, spelling in enumerate(SPELLINGS):
            self.remote.append(('own%d' % i, 'http://%s:%d/service?action=PAUSE' % (spelling, STUB_PORT)))
        self.remote.append(('pause', 'http://127.0.0.1:%d/service?action=PAUSE' % CONTROL_PORT))
        self.remote.append(('clear', 'http://127.1:%d/service?action=CLEARPUBLISHERCACHE' % CONTROL_PORT))
        for name, url in self.remote:
            outlines.append('<outline text="%s" xmlUrl="%s"/>' % (name, html.escape(url)))
        # One of them grouped in a category, as lists do.
        text = ('<?xml version="1.0"?>\n<opml version="2.0"><head><title>peer</title></head><body>%s'
                '<outline text="group">%s</outline></body></opml>\n' % (''.join(outlines[1:]), outlines[0]))
        with open(os.path.join(served, 'list.opml'), 'w') as f:
            f.write(text)
        with open(self.path('peer.out'), 'w') as out:
            self.spawn(['nsenter', '-t', pid, '-n', PYTHON, '-m', 'http.server', '--bind', PEER,
                        '--directory', served, str(LIST_PORT)], stdout=out, stderr=subprocess.STDOUT)
        # The list is fetched at the start, and a failed fetch is tried
        # again only after the retry delay: the peer listens first.
        wait_for('the peer\'s list server', lambda: listening(LIST_PORT, PEER), 30, step=0.05)
        # Waited for by its file: a probe would be a connection it records.
        self.spawn([PYTHON, '-c', STUB, str(STUB_PORT), self.path('stub.log'), self.path('stub.ready')])
        wait_for('the stub', lambda: os.path.exists(self.path('stub.ready')), 30, step=0.05)
        # The administrator's own list names the stub too.
        os.makedirs(os.path.join(self.run, 'data', 'opml'), exist_ok=True)
        self.local_url = 'http://127.0.0.1:%d/local-feed.xml' % STUB_PORT
        with open(os.path.join(self.run, 'data', 'opml', 'mine.xml'), 'w') as f:
            f.write('<opml version="1.0"><body><outline text="mine" xmlUrl="%s"/></body></opml>\n'
                    % self.local_url)
        self.list_url = 'http://%s:%d/list.opml' % (PEER, LIST_PORT)
        lines = ['[Service]', 'Port=%d' % CONTROL_PORT, '[Feeds]', 'LogLevel=Debug', 'MaxConnections=4',
                 '[OPML]', 'OpmlEntry0=' + self.list_url, 'OpmlEntry1=mine']
        with open(os.path.join(self.run, 'vireloft.cfg'), 'w') as f:
            f.write('\r\n'.join(lines) + '\r\n')
        self.start_service()

    def status(self):
        return running_status(CONTROL_PORT)

    def feeds_log(self):
        return feeds_log(CONTROL_PORT, self.run)

    def stored_list(self):
        folder = os.path.join(self.run, 'data', 'opml')
        for name in os.listdir(folder):
            if name != 'mine.xml' and 'own0' in read(os.path.join(folder, name)):
                return name
        return None

    def check(self):
        wait_for('the control server', lambda: listening(CONTROL_PORT), 60)
        self.status()
        wait_for('the remote list stored', self.stored_list, BOUND, during=self.status)
        # Started again, the service makes feeds of the stored list.
        stop(self.service, 30)
        self.start_service()
        wait_for('the control server', lambda: listening(CONTROL_PORT), 60)

        def ended():
            log = self.feeds_log()
            return all("Feed '%s': Error retrieving XML over HTTP" % name in log for name, _ in self.remote)
        wait_for('every feed of the remote list ended', ended, BOUND, during=self.status)
        wait_for('the local list fetched', lambda: 'GET /local-feed.xml' in read(self.path('stub.log')), BOUND,
                 during=self.status)
        log = self.feeds_log()
        # Refused at the connect with the feed and URL named; an address
        # the client cannot read at all fails before any connect.
        for name, url in self.remote:
            if '[' in url:
                continue
            if ("Feed '%s': Error retrieving XML over HTTP: -10005 " % name) not in log or url not in log:
                raise SystemExit('feed %s (%s) was not refused as this machine' % (name, url))
        for _ in range(5):
            self.status()
            time.sleep(0.2)
        seen = [line for line in read(self.path('stub.log')).splitlines() if line]
        if len(seen) == 0 or any(not line.endswith(' GET /local-feed.xml HTTP/1.1') for line in seen):
            raise SystemExit('the stub saw more than the local list\'s feed:\n' + '\n'.join(seen))
        service_log = read(os.path.join(self.run, 'logs', 'Vireloft.log')) + read(self.path('service.out'))
        for action in ('PAUSE', 'CLEARPUBLISHERCACHE'):
            if 'Command (%s)' % action in service_log:
                raise SystemExit('the control server saw %s:\n%s' % (action, service_log[-2000:]))


def main():
    if len(sys.argv) < 3 or sys.argv[1] != '--inside':
        if subprocess.run(['unshare', '-n', 'true'], stderr=subprocess.DEVNULL).returncode != 0:
            print('skipped: unshare -n is refused here (needs root)')
            return 77
        return subprocess.run(['unshare', '-n', PYTHON, os.path.abspath(__file__), '--inside',
                               os.path.abspath(sys.argv[1])]).returncode
    run = Run(sys.argv[2])
    ok = False
    try:
        run.start()
        run.check()
        ok = True
        print('remote OPML list: everything held')
        return 0
    finally:
        run.close()
        if not ok:
            sys.stderr.write('--- service output ---\n' + read(run.path('service.out'))[-3000:])
            sys.stderr.write('--- Feeds.log ---\n' + read(os.path.join(run.run, 'logs', 'Feeds.log'))[-4000:])
            sys.stderr.write('--- stub ---\n' + read(run.path('stub.log'))[-2000:])
            sys.stderr.write('working folder kept: %s\n' % run.work)
        else:
            shutil.rmtree(run.work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
