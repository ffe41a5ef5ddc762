#!/usr/bin/python3
"""Keep-alive servers that send a second, unasked answer after each real one.

Usage: hostile_keepalive.py BUILD_DIR

Runs in a network namespace of its own (made with unshare -n, loopback up;
exit 77 where none can be made). Five servers on 127.0.0.1 keep their
connections open and, some time after each answer (0, 10, 200 and 1,000 ms;
a fifth at 10 ms), send a second answer nobody asked for, a feed with an
injected story, before they read the next request. The installed service
has 40 feeds on each of the first four and 300 on the fifth (MaxConnections
4), all due at the start, and one page of every feed. Checks: every feed's
cache holds its own URL's body; no cache and no page holds the injected
story; every feed is logged complete. Exit status 0 when all held.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'testutil'))
from free_ports import free_port  # noqa: E402
from service_run import (ServiceRun, run_in_own_network, feeds_log, listening, read, running_status,  # noqa: E402
                         wait_for, wait_until)

PYTHON = '/usr/bin/python3'
BOUND = 240
# (delay of the unasked answer in ms, feeds on the server)
SERVERS = [(0, 40), (10, 40), (200, 40), (1000, 40), (10, 300)]
INJECTED = 'injected story'

# Sequential per connection: the answer, the unasked one after the delay,
# then the next request.
HOSTILE = r'''
import socket, sys, threading, time
port, delay, ready = int(sys.argv[1]), float(sys.argv[2]) / 1000.0, sys.argv[3]

def feed(title, story):
    return ('<?xml version="1.0"?><rss version="2.0"><channel><title>%s</title><link>http://example.org/</link>'
            '<item><title>%s</title><link>http://example.org/%s</link></item></channel></rss>'
            % (title, story, story.replace(' ', '-'))).encode()

def answer(body):
    return b'HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nContent-Length: %d\r\n\r\n' % len(body) + body

def serve(conn):
    data = b''
    with conn:
        try:
            while True:
                while b'\r\n\r\n' not in data:
                    piece = conn.recv(4096)
                    if not piece:
                        return
                    data += piece
                head, _, data = data.partition(b'\r\n\r\n')
                path = head.split(b' ')[1].decode()
                conn.sendall(answer(feed('own ' + path, 'story of ' + path)))
                time.sleep(delay)
                conn.sendall(answer(feed('injected', 'INJECTED')))
        except OSError:
            pass

server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('127.0.0.1', port))
server.listen(512)
open(ready, 'w').close()
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
'''.replace('INJECTED', INJECTED)


class Run(ServiceRun):
    def __init__(self, build):
        super().__init__('vireloft-hostile-keepalive-', build)
        self.feeds = []  # (name, path)

    def start(self):
        self.install()
        self.control_port = free_port()
        lines = ['[Service]', 'Port=%d' % self.control_port, '[Feeds]', 'MaxConnections=4']
        for number, (delay, count) in enumerate(SERVERS):
            port = free_port()
            ready = self.path('ready%d' % number)
            self.spawn([PYTHON, '-c', HOSTILE, str(port), str(delay), ready])
            wait_for('the server of %d ms' % delay, lambda: os.path.exists(ready), 30, step=0.05)
            for i in range(count):
                name = 's%d_%d' % (number, i)
                path = '/%s.xml' % name
                lines += ['Feed%dName=%s' % (len(self.feeds), name),
                          'Feed%dURL=http://127.0.0.1:%d%s' % (len(self.feeds), port, path)]
                self.feeds.append((name, path))
        lines += ['[Pages]', 'Page0Name=All', 'Page0Page=www/all.html', 'Page0DaysOld=0',
                  'Page0MaxStories=2000', 'Page0MaxStoriesPerFeed=10', 'Page0DedupTitles=No',
                  'Page0EnableXML=Yes', 'Page0XMLFileName=www/all.xml', 'Page0XMLLink=http://127.0.0.1/all.xml']
        with open(os.path.join(self.run, 'vireloft.cfg'), 'w') as f:
            f.write('\r\n'.join(lines) + '\r\n')
        self.start_service()

    def cache(self, name):
        return read(os.path.join(self.run, 'feeds', name + '.xml'))

    def check(self):
        wait_for('the control server', lambda: listening(self.control_port), 60)

        def cached():
            return all(self.cache(name) for name, _ in self.feeds)
        wait_for('every feed cached', cached, BOUND, during=lambda: running_status(self.control_port))
        wrong = ['%s: %r' % (name, self.cache(name)[:160]) for name, path in self.feeds
                 if 'story of %s<' % path not in self.cache(name) or INJECTED in self.cache(name)]
        if wrong:
            raise SystemExit('%d of %d caches do not hold their own answer:\n%s'
                             % (len(wrong), len(self.feeds), '\n'.join(wrong[:40])))
        # A cache is written by its body's thread; the loop logs the feed
        # after it.
        def logged():
            log = feeds_log(self.control_port, self.run)
            return all("Feed '%s'" % name in log for name, _ in self.feeds)
        if not wait_until(logged, 60, during=lambda: running_status(self.control_port)):
            log = feeds_log(self.control_port, self.run)
            incomplete = [name for name, _ in self.feeds if "Feed '%s'" % name not in log]
            raise SystemExit('not logged: %s\n%s' % (incomplete[:20], log[-3000:]))
        page = os.path.join(self.run, 'www', 'all.xml')
        wait_for('the page', lambda: os.path.exists(page) and 'story of /s4_299.xml' in read(page), BOUND)
        if INJECTED in read(page) or INJECTED in read(os.path.join(self.run, 'www', 'all.html')):
            raise SystemExit('the injected story reached the page')


def main():
    return run_in_own_network(sys.argv, Run, 'unasked answers: every cache holds its own feed')


if __name__ == '__main__':
    sys.exit(main())
