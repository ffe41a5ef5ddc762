#!/usr/bin/python3
"""Slow clients against the installed service's control and callback servers.

Usage: slowloris.py BUILD_DIR [SECONDS] [INTERVAL] [head|body|addresses|heads] [ADDRESSES] [password]

Installs BUILD_DIR into a fresh folder and runs vireloft on free 127.0.0.1
ports with the feed-update callback server on. Then 32 clients hold
connections to each server, sending one byte of a request every INTERVAL
seconds (a new connection replaces any the server closes), for SECONDS.
In head mode (the default) the bytes are those of a request line; in body
mode each client sends a whole head first and then trickles its body, and 8
more clients per server upload a multipart file at 1,100 bytes/s. In
addresses mode 32 clients per server, each from a loopback address of its
own (127.0.0.1 to 127.0.0.32), upload a large body (plain or multipart) at
1,100 bytes/s and nothing else runs. In heads mode 2,000 connections to the
control server alone, spread over ADDRESSES loopback addresses (127.0.0.2
on), each send one byte of a request head every INTERVAL seconds, and a
connection the server closes is opened again when its next send fails.
With "password" the administrator password is set first, and each
GETSTATUS is a Digest log-in by curl (a challenge, then the request).
Throughout, a GETSTATUS on the control server and a request to the callback
server are each answered within 1 s. In body mode no spooled upload is left
in temp/ a few seconds after the clients went. Exit status 0 when all held.
"""
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'testutil'))
from free_ports import free_port  # noqa: E402
import service_run  # noqa: E402

HOLDERS = 32
UPLOADERS = 8
ANSWER_WITHIN = 1.0
BODY_HEAD = (b'POST /?action=GETSTATUS HTTP/1.1\r\nHost: 127.0.0.1\r\n'
             b'Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\n')
UPLOAD_HEAD = (b'POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n'
               b'Content-Length: 1000000\r\n\r\n--XyZ\r\n'
               b'Content-Disposition: form-data; name="f"; filename="a.bin"\r\n\r\n')
PLAIN_HEAD = (b'POST /?action=GETSTATUS HTTP/1.1\r\nHost: 127.0.0.1\r\n'
              b'Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000000\r\n\r\n')


def wait_listening(port, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with socket.create_connection(('127.0.0.1', port), timeout=1):
                return
        except OSError:
            time.sleep(0.2)
    raise SystemExit('port %d never listened' % port)


def holder(port, interval, stop, counts, head=b''):
    """Keeps one connection that trickles a request line, byte by byte, or
    sends the head at once and trickles a body."""
    text = b'GET /' + b'a' * 4000 + b' HTTP/1.1\r\n' if not head else b'x'
    sock = None
    sent = 0
    while not stop.is_set():
        try:
            if sock is None:
                sock = socket.create_connection(('127.0.0.1', port), timeout=5)
                sent = 0
                counts['opened'] += 1
                if head:
                    sock.sendall(head)
            sock.send(text[sent % len(text):sent % len(text) + 1])
            sent += 1
        except OSError:
            if sock is not None:
                sock.close()
            sock = None
            continue
        stop.wait(interval)
    if sock is not None:
        sock.close()


def uploader(port, stop, counts, source='', head=UPLOAD_HEAD):
    """Uploads a body at 1,100 bytes/s, connecting again when cut."""
    sock = None
    while not stop.is_set():
        try:
            if sock is None:
                sock = socket.create_connection(('127.0.0.1', port), timeout=5, source_address=(source, 0))
                counts['uploads'] += 1
                sock.sendall(head)
            sock.sendall(b'u' * 110)
        except OSError:
            if sock is not None:
                sock.close()
            sock = None
            continue
        stop.wait(0.1)
    if sock is not None:
        sock.close()


FLOOD = 2000


def head_flood(port, interval, sources, stop, counts):
    """FLOOD connections from the source addresses, each sending one byte of
    a request line every interval seconds; one whose send fails (the server
    closed it, or it never connected) is opened again at once, as a slow
    client notices a close by its next send. One thread, non-blocking."""
    text = b'GET /' + b'a' * 4000 + b' HTTP/1.1\r\n'
    conns = {}
    start = time.monotonic()

    def open_one(source, due):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.bind((source, 0))
            sock.connect_ex(('127.0.0.1', port))
        except OSError:
            sock.close()
            return
        conns[sock] = {'source': source, 'due': due, 'sent': 0}
        counts['opened'] += 1

    for i in range(FLOOD):
        open_one(sources[i % len(sources)], start + interval * i / FLOOD)
    while not stop.is_set():
        stop.wait(0.02)
        now = time.monotonic()
        for sock in list(conns):
            info = conns[sock]
            if info['due'] > now:
                continue
            at = info['sent'] % len(text)
            try:
                sock.send(text[at:at + 1])
                info['sent'] += 1
                info['due'] = now + interval
            except BlockingIOError:
                info['due'] = now + 0.1  # still connecting
            except OSError:
                del conns[sock]
                sock.close()
                counts['reopened'] += 1
                open_one(info['source'], now + interval)
    for sock in conns:
        sock.close()


def spooled(run):
    """Files in the HTTP servers' spool folders."""
    found = []
    for folder, _, files in os.walk(os.path.join(run, 'temp', 'http')):
        found.extend(os.path.join(folder, name) for name in files)
    return found


def timed_request(port, request):
    """Seconds until a complete status line came back, or None."""
    start = time.monotonic()
    try:
        with socket.create_connection(('127.0.0.1', port), timeout=5) as s:
            s.sendall(request)
            data = b''
            while b'\r\n' not in data:
                piece = s.recv(4096)
                if not piece:
                    return None
                data += piece
            if not data.startswith(b'HTTP/1.'):
                return None
            return time.monotonic() - start
    except OSError:
        return None


def timed_digest(port, password):
    """Seconds curl took for a GETSTATUS answered 200 after its Digest
    challenge, or None."""
    start = time.monotonic()
    out = subprocess.run(['curl', '-s', '-o', '/dev/null', '-m', '5', '-w', '%{http_code}', '--digest', '-u',
                          'Administrator:' + password, 'http://127.0.0.1:%d/service?action=GETSTATUS' % port],
                         capture_output=True, check=False).stdout.decode()
    return time.monotonic() - start if out == '200' else None


def set_password(run, port, password):
    """Stores the administrator password through SETCONFIG; waits until a
    Digest log-in with it is answered."""
    with open(os.path.join(run, 'vireloft.cfg')) as f:
        text = f.read() + '\r\n[Administrator]\r\nPassword=%s\r\n' % password
    status, _ = service_run.control_request(port, 'action=SETCONFIG', ('<CONFIG>' + text + '</CONFIG>').encode())
    if status != 200:
        raise SystemExit('SETCONFIG answered %d' % status)
    if not service_run.wait_until(lambda: timed_digest(port, password) is not None, 30):
        raise SystemExit('the password never took effect')


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 120
    interval = float(sys.argv[3]) if len(sys.argv) > 3 else 10
    mode = sys.argv[4] if len(sys.argv) > 4 else 'head'
    addresses = int(sys.argv[5]) if len(sys.argv) > 5 else 8
    password = 'Adm1nPass' if len(sys.argv) > 6 and sys.argv[6] == 'password' else None
    body = mode == 'body'
    if mode == 'heads':
        # The flood's sockets and their replacements, and the service's.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 4 * FLOOD
        if soft < want and (hard == resource.RLIM_INFINITY or hard >= want):
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        elif soft < want:
            raise SystemExit('the file descriptor limit %d is below %d' % (hard, want))
    work = tempfile.mkdtemp(prefix='vireloft-slowloris-')
    run = os.path.join(work, 'run')
    service = None
    failures = []
    try:
        subprocess.run(['cmake', '--install', build, '--prefix', run], check=True, stdout=subprocess.DEVNULL)
        control, callback = free_port(), free_port()
        config = ('[Service]\nPort=%d\nHost=127.0.0.1\n\n[Feeds]\nUpdates=Yes\nCallbackHost=127.0.0.1\n'
                  'Port=%d\n' % (control, callback))
        with open(os.path.join(run, 'vireloft.cfg'), 'w') as f:
            f.write(config.replace('\n', '\r\n'))
        env = dict(os.environ)
        env.pop('NOTIFY_SOCKET', None)
        with open(os.path.join(work, 'service.out'), 'w') as out:
            service = subprocess.Popen([os.path.join(run, 'vireloft')], cwd=run, env=env,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        wait_listening(control)
        wait_listening(callback)
        if password:
            set_password(run, control, password)
        stop = threading.Event()
        counts = {'opened': 0, 'uploads': 0, 'reopened': 0}
        if mode == 'heads':
            sources = ['127.0.0.%d' % (i + 2) for i in range(addresses)]
            threads = [threading.Thread(target=head_flood, args=(control, interval, sources, stop, counts))]
        elif mode == 'addresses':
            threads = [threading.Thread(target=uploader, args=(port, stop, counts, '127.0.0.%d' % (i + 1),
                                                               (PLAIN_HEAD, UPLOAD_HEAD)[i % 2]))
                       for port in (control, callback) for i in range(HOLDERS)]
        else:
            threads = [threading.Thread(target=holder, args=(port, interval, stop, counts,
                                                             BODY_HEAD if body else b''))
                       for port in (control, callback) for _ in range(HOLDERS)]
        if body:
            threads += [threading.Thread(target=uploader, args=(port, stop, counts))
                        for port in (control, callback) for _ in range(UPLOADERS)]
        for t in threads:
            t.start()
        time.sleep(min(1.0, interval))
        if mode == 'heads':
            # Until every flood connection has been tried and the pool is full.
            deadline = time.time() + 10
            while counts['opened'] < FLOOD and time.time() < deadline:
                time.sleep(0.1)
            time.sleep(1.0)
        targets = [('control GETSTATUS', control, b'GET /?action=GETSTATUS HTTP/1.0\r\n\r\n')]
        if mode != 'heads':
            targets.append(('callback request', callback, b'GET / HTTP/1.0\r\n\r\n'))
        checks = 0
        end = time.time() + seconds
        while time.time() < end:
            for name, port, request in targets:
                took = timed_digest(port, password) if password else timed_request(port, request)
                checks += 1
                if took is None or took > ANSWER_WITHIN:
                    failures.append('%s: %s' % (name, 'no answer' if took is None else '%.2f s' % took))
            time.sleep(0.5)
        stop.set()
        for t in threads:
            t.join()
        if body:
            # Every cut upload's spool file goes with its connection.
            deadline = time.time() + 5
            while spooled(run) and time.time() < deadline:
                time.sleep(0.2)
            left = spooled(run)
            if left:
                failures.append('spooled uploads left in temp/: %s' % ', '.join(left[:5]))
        print('%d checks, %d slow connections opened (%d again after a close), %d uploads, %d failures' % (
            checks, counts['opened'], counts['reopened'], counts['uploads'], len(failures)))
        if service.poll() is not None:
            failures.append('the service ended with %d' % service.returncode)
    finally:
        if service is not None:
            service_run.stop(service, 30)
        if failures:
            sys.stderr.write(open(os.path.join(work, 'service.out')).read()[-4000:] if os.path.exists(
                os.path.join(work, 'service.out')) else '')
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures[:20]:
        sys.stderr.write(failure + '\n')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
