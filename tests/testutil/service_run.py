"""What the script tests that drive the service share: a scratch folder
with the service installed in it and the processes started for it, their
stop, waiting on a condition with a bound, control requests, and reading
a file that may not be there yet."""
import html
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request


def wait_until(test, seconds, step=0.2, during=None):
    """test()'s first true value, asked every step seconds (during(), when
    given, is called before each asking); None when seconds pass without one."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if during is not None:
            during()
        value = test()
        if value:
            return value
        time.sleep(step)
    return None


def wait_for(what, test, seconds, step=0.2, during=None):
    """wait_until's value; ends the script when there is none."""
    value = wait_until(test, seconds, step, during)
    if not value:
        raise SystemExit('timed out waiting for ' + what)
    return value


def listening(port, host='127.0.0.1'):
    """Whether something accepts connections on host:port."""
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def wait_listening(port, seconds=30, step=0.2):
    wait_for('port %d' % port, lambda: listening(port), seconds, step)


def read(path, mode='r'):
    """The file's text, or its bytes with 'b' in mode; empty when it cannot
    be read. Bytes that are not UTF-8 are replaced in text."""
    try:
        with open(path, mode, errors=None if 'b' in mode else 'replace') as f:
            return f.read()
    except OSError:
        return b'' if 'b' in mode else ''


def stop(child, seconds):
    """SIGTERM, and SIGKILL when child has not ended within seconds."""
    if child.poll() is not None:
        return
    child.terminate()
    try:
        child.wait(seconds)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()


BUSY_REPLY = 'Busy starting or configuring; try again'


def resend_while_busy(send, busy_wait):
    """The (status, body) of send(), called again every 0.1 s for up to
    busy_wait seconds while its body is the "busy, try again" answer of a
    service still starting or configuring."""
    deadline = time.monotonic() + busy_wait
    while True:
        status, body = send()
        if not body.startswith(BUSY_REPLY) or time.monotonic() >= deadline:
            return status, body
        time.sleep(0.1)


def control_request(port, query, body=None, timeout=10, busy_wait=60):
    """(status, body) of a control request "/service?query" without
    authentication. A service still starting or configuring answers every
    action but GETSTATUS with "busy, try again": the request is sent again
    for up to busy_wait seconds (a loaded machine starts slowly)."""
    def send():
        req = urllib.request.Request('http://127.0.0.1:%d/service?%s' % (port, query), data=body)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.read().decode('latin-1')
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode('latin-1')
    return resend_while_busy(send, busy_wait)


def control_curl(port, query, password, data=None, busy_wait=60):
    """(status, body) of a control request "/service?query" that curl sends
    as Administrator with Digest; status 0 when nothing answered. A "busy"
    answer is sent again, as control_request does."""
    args = ['curl', '-s', '-m', '10', '--digest', '-u', 'Administrator:' + password,
            '-w', '\n%{http_code}', 'http://127.0.0.1:%d/service?%s' % (port, query)]
    if data is not None:
        args += ['--data-binary', data]
    def send():
        out = subprocess.run(args, capture_output=True, check=False).stdout.decode('latin-1')
        body, _, code = out.rpartition('\n')
        return int(code or 0), body
    return resend_while_busy(send, busy_wait)


def running_status(port):
    """GETSTATUS of the control server on port, which must answer RUNNING
    within a second (raises SystemExit otherwise)."""
    started = time.time()
    try:
        with urllib.request.urlopen('http://127.0.0.1:%d/?action=GETSTATUS' % port, timeout=1) as reply:
            text = reply.read().decode('utf-8', 'replace')
    except OSError as e:
        raise SystemExit('GETSTATUS failed after %.2f s: %s' % (time.time() - started, e))
    if '<STATUS>RUNNING</STATUS>' not in text:
        raise SystemExit('the service is not running: ' + text[:300])
    return text


def feeds_log(port, run):
    """The feeds log as GETLOG gives it (the file is written later), all of
    it: its default of the last 50 lines may leave out the first feeds'
    lines. The file of the working folder run where nothing answered."""
    try:
        with urllib.request.urlopen('http://127.0.0.1:%d/?action=GETLOG&log=Feeds&lines=10000' % port,
                                    timeout=5) as reply:
            return html.unescape(reply.read().decode('utf-8', 'replace'))
    except OSError:
        return read(os.path.join(run, 'logs', 'Feeds.log'))


class ServiceRun:
    """A scratch folder (work) with the service of the build folder build
    installed in work/run, and every process started for the run. The
    caller removes or keeps work."""

    def __init__(self, prefix, build):
        self.build = build
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.run = os.path.join(self.work, 'run')
        self.children = []
        self.service = None

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def spawn(self, argv, **kw):
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kw)
        self.children.append(child)
        return child

    def install(self):
        subprocess.run(['cmake', '--install', self.build, '--prefix', self.run], check=True,
                       stdout=subprocess.DEVNULL)

    def start_service(self, env=None):
        """vireloft in run as a desktop run (no NOTIFY_SOCKET), with env added
        to the environment; its output goes to the end of work/service.out."""
        environment = dict(os.environ)
        environment.pop('NOTIFY_SOCKET', None)
        environment.update(env or {})
        with open(self.path('service.out'), 'a') as out:
            self.service = self.spawn([os.path.join(self.run, 'vireloft')], cwd=self.run, env=environment,
                                      stdout=out, stderr=subprocess.STDOUT)
        return self.service

    def stop_children(self, seconds=10):
        for child in reversed(self.children):
            stop(child, seconds)

    def close(self, service_seconds=30, seconds=10):
        """Stops the service first, then the others, the last started first."""
        if self.service is not None:
            stop(self.service, service_seconds)
        self.stop_children(seconds)


def run_in_own_network(argv, make_run, passed):
    """The script argv[0] run with BUILD_DIR argv[1] in a network namespace
    of its own (loopback up): it starts itself again under `unshare -n`
    with --inside. Inside, make_run(build_dir) gives a run whose start()
    and check() are the test; passed is printed when they hold. A failed
    run prints the service's output and Feeds.log and keeps its folder.
    Returns the exit status (77, skipped, where unshare is refused)."""
    if len(argv) < 3 or argv[1] != '--inside':
        if subprocess.run(['unshare', '-n', 'true'], stderr=subprocess.DEVNULL).returncode != 0:
            print('skipped: unshare -n is refused here (needs root)')
            return 77
        return subprocess.run(['unshare', '-n', '/usr/bin/python3', os.path.abspath(argv[0]), '--inside',
                               os.path.abspath(argv[1])]).returncode
    subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True)
    run = make_run(argv[2])
    ok = False
    try:
        run.start()
        run.check()
        ok = True
        print(passed)
        return 0
    finally:
        run.close()
        if not ok:
            sys.stderr.write('--- service output ---\n' + read(run.path('service.out'))[-3000:])
            sys.stderr.write('--- Feeds.log ---\n' + read(os.path.join(run.run, 'logs', 'Feeds.log'))[-4000:])
            sys.stderr.write('working folder kept: %s\n' % run.work)
        else:
            shutil.rmtree(run.work, ignore_errors=True)


def send_feed(handler, body, content_type='application/rss+xml'):
    """Answers handler's request 200 with body (404 when body is None)."""
    if body is None:
        handler.send_error(404)
        return
    handler.send_response(200)
    handler.send_header('Content-Type', content_type)
    handler.send_header('Content-Length', str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)
