#!/usr/bin/python3
"""One slow host holds every download connection; a feed of another host
that comes then starts at once.

Usage: slow_host_share.py BUILD_DIR

Runs in a network namespace of its own (made with unshare -n, loopback up;
exit 77 where none can be made). A server on 127.0.0.1 trickles its feeds
at 100 bytes a second (each 6,000 bytes: a minute); the installed service
has 8 feeds there (MaxConnections 4). Once the server has four downloads
running, a ninth feed, on 127.0.0.2 (another host), is added by SETCONFIG.
Checks: it is requested within a few seconds of the SETCONFIG answer and
its cache is written while all four slow downloads still run (none of the
slow feeds has ended); the slow host never has more than four requests at
once. Exit status 0 when all held.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'testutil'))
from free_ports import free_port  # noqa: E402
from service_run import ServiceRun, run_in_own_network, control_request, listening, read, running_status, wait_for  # noqa: E402

PYTHON = '/usr/bin/python3'
OTHER_HOST = '127.0.0.2'
BODY_BYTES = 6000
# The other feed's request may wait for the reload; its download must not
# wait for a slow one.
START_BOUND = 10

# Counts requests that run (the file "running", the most ever in "most") and
# writes the time of each request's arrival to "arrived"; /slow* trickles,
# anything else is answered at once.
SERVER = r'''
import os, socket, sys, threading, time
host, port, folder, body_bytes = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
lock = threading.Lock()
state = {'running': 0, 'most': 0}

def note(name, value):
    with open(os.path.join(folder, name + '.tmp'), 'w') as f:
        f.write(str(value))
    os.replace(os.path.join(folder, name + '.tmp'), os.path.join(folder, name))

def serve(conn):
    with conn:
        data = b''
        try:
            while b'\r\n\r\n' not in data:
                piece = conn.recv(4096)
                if not piece:
                    return
                data += piece
        except OSError:
            return
        path = data.split(b' ')[1].decode()
        with lock:
            state['running'] += 1
            state['most'] = max(state['most'], state['running'])
            note('running', state['running'])
            note('most', state['most'])
            with open(os.path.join(folder, 'arrived'), 'a') as f:
                f.write('%.3f %s\n' % (time.time(), path))
        try:
            title = path.strip('/').replace('.xml', '')
            head = ('<?xml version="1.0"?><rss version="2.0"><channel><title>%s</title>'
                    '<link>http://example.org/</link><item><title>story of %s</title>'
                    '<link>http://example.org/%s</link><description>' % (title, title, title)).encode()
            tail = b'</description></item></channel></rss>'
            if path.startswith('/slow'):
                body = head + b'x' * (body_bytes - len(head) - len(tail)) + tail
                conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nConnection: close\r\n'
                             b'Content-Length: %d\r\n\r\n' % len(body))
                for i in range(len(body)):
                    conn.sendall(body[i:i + 1])
                    time.sleep(0.01)
            else:
                body = head + tail
                conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nConnection: close\r\n'
                             b'Content-Length: %d\r\n\r\n' % len(body) + body)
        except OSError:
            pass
        finally:
            with lock:
                state['running'] -= 1
                note('running', state['running'])
                with open(os.path.join(folder, 'ended'), 'a') as f:
                    f.write('%.3f %s\n' % (time.time(), path))

server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((host, port))
server.listen(64)
note('running', 0)
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
'''


class Run(ServiceRun):
    def __init__(self, build):
        super().__init__('vireloft-slow-host-', build)

    def serve(self, name, host):
        folder = self.path(name)
        os.makedirs(folder)
        port = free_port()
        self.spawn([PYTHON, '-c', SERVER, host, str(port), folder, str(BODY_BYTES)])
        wait_for('the %s server' % name, lambda: os.path.exists(os.path.join(folder, 'running')), 30, step=0.05)
        return folder, port

    def start(self):
        self.install()
        self.slow, slow_port = self.serve('slow', '127.0.0.1')
        self.other, other_port = self.serve('other', OTHER_HOST)
        self.other_url = 'http://%s:%d/other.xml' % (OTHER_HOST, other_port)
        self.control_port = free_port()
        lines = ['[Service]', 'Port=%d' % self.control_port, '[Feeds]', 'MaxConnections=4']
        for i in range(8):
            lines += ['Feed%dName=slow%d' % (i, i), 'Feed%dURL=http://127.0.0.1:%d/slow%d.xml' % (i, slow_port, i)]
        with open(os.path.join(self.run, 'vireloft.cfg'), 'w') as f:
            f.write('\r\n'.join(lines) + '\r\n')
        self.start_service()

    def count(self, folder, name):
        text = read(os.path.join(folder, name)).strip()
        return int(text) if text else 0

    def check(self):
        wait_for('the control server', lambda: listening(self.control_port), 60)
        wait_for('four slow downloads', lambda: self.count(self.slow, 'running') >= 4, 60,
                 during=lambda: running_status(self.control_port))
        time.sleep(1)
        status, config = control_request(self.control_port, 'action=GETCONFIG')
        if status != 200 or 'MaxConnections=4' not in config:
            raise SystemExit('GETCONFIG answered %d: %s' % (status, config[:300]))
        config = config.replace('MaxConnections=4', 'MaxConnections=4\r\nFeed8Name=other\r\nFeed8URL=' +
                                self.other_url, 1)
        status, answer = control_request(self.control_port, 'action=SETCONFIG', config.encode('latin-1'))
        if status != 200:
            raise SystemExit('SETCONFIG answered %d: %s' % (status, answer))
        asked = time.time()
        cache = os.path.join(self.run, 'feeds', 'other.xml')
        wait_for('the other host\'s feed cached', lambda: 'story of other' in read(cache), START_BOUND + 20,
                 during=lambda: running_status(self.control_port))
        arrived = float(read(os.path.join(self.other, 'arrived')).split()[0])
        print('the other host\'s request came %.2f s after the SETCONFIG answer' % (arrived - asked))
        if arrived - asked > START_BOUND:
            raise SystemExit('the other host\'s feed started %.1f s after it was added' % (arrived - asked))
        ended = read(os.path.join(self.slow, 'ended'))
        if ended:
            raise SystemExit('the other host\'s feed waited for a slow one to end:\n' + ended)
        if self.count(self.slow, 'most') > 4:
            raise SystemExit('the slow host had %d requests at once' % self.count(self.slow, 'most'))


def main():
    return run_in_own_network(sys.argv, Run, 'slow host: the other host\'s feed started at once')


if __name__ == '__main__':
    sys.exit(main())
