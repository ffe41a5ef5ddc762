#!/usr/bin/python3
"""An install into an existing run folder keeps what the administrator made.

Usage: install_keeps.py BUILD_DIR

Installs BUILD_DIR into a scratch folder, replaces the shipped key pairs with
new ones from vireloft-keygen, protects the administrator's password with
them, writes a configuration, an OPML list, an edited template and a file in
mywebui/, installs again and checks that every one of them is as it was; then
starts the service and checks that the protected password still opens the
control server (Digest, 200) and a wrong one does not (401). A shipped file
that was removed comes back. A shipped template still as an earlier release
shipped it (its hash in data/shipped.sha256) is brought up to this release's;
one that differs from every shipped version is kept. Exit status 0 when all
held.
"""
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'testutil'))
from free_ports import free_port  # noqa: E402

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..'))


def sha256(path):
    with open(path, 'rb') as f:
        return hashlib.sha256(f.read()).hexdigest()


def older_template_version():
    """(path, text) of a template as an earlier commit had it; None outside
    git or without one."""
    try:
        for name in sorted(os.listdir(os.path.join(SOURCE, 'webui'))):
            path = 'webui/' + name
            if not name.endswith('.tmpl'):
                continue
            commits = subprocess.run(['git', '-C', SOURCE, 'log', '--format=%H', '--', path], capture_output=True,
                                     text=True, check=True).stdout.split()
            for commit in commits:
                text = subprocess.run(['git', '-C', SOURCE, 'show', '%s:%s' % (commit, path)], capture_output=True,
                                      check=True).stdout
                with open(os.path.join(SOURCE, path), 'rb') as f:
                    if text != f.read():
                        return path, text
    except (OSError, subprocess.CalledProcessError):
        return None
    return None


def check_manifest(run, failures):
    """Every shipped template's hash is listed as shipped."""
    try:
        with open(os.path.join(run, 'data', 'shipped.sha256')) as f:
            listed = set(line.rstrip('\n') for line in f if line.strip())
    except OSError:
        failures.append('no data/shipped.sha256 after the install')
        return set()
    for name in sorted(os.listdir(os.path.join(SOURCE, 'webui'))):
        if name.endswith('.tmpl'):
            line = '%s  webui/%s' % (sha256(os.path.join(SOURCE, 'webui', name)), name)
            if line not in listed:
                failures.append('data/shipped.sha256 lacks %r' % line)
    return listed


def install(build, run):
    subprocess.run(['cmake', '--install', build, '--prefix', run], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def snapshot(run, names):
    result = {}
    for name in names:
        path = os.path.join(run, name)
        with open(path, 'rb') as f:
            result[name] = (f.read(), os.stat(path).st_mode & 0o777)
    return result


def wait_listening(port, service, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if service.poll() is not None:
            raise SystemExit('the service ended with %d' % service.returncode)
        try:
            with socket.create_connection(('127.0.0.1', port), timeout=1):
                return
        except OSError:
            time.sleep(0.2)
    raise SystemExit('the control server did not listen on %d' % port)


def status_code(port, user, password):
    result = subprocess.run(['curl', '-s', '-o', '/dev/null', '-w', '%{http_code}', '--digest',
                             '-u', user + ':' + password,
                             'http://127.0.0.1:%d/?action=GETSTATUS' % port],
                            capture_output=True, text=True, timeout=30)
    return result.stdout


def check_help(run, failures):
    """The help pages the install writes: style sheet, guide index, defaults
    and allowed values."""
    def text(name):
        try:
            with open(os.path.join(run, 'hlp', name), encoding='latin-1') as f:
                return f.read()
        except OSError:
            return ''
    if not text(os.path.join('shared', 'style.css')).strip():
        failures.append('hlp/shared/style.css is missing or empty')
    if 'href="shared/style.css"' not in text('config-index.html'):
        failures.append('the pages do not link the style sheet')
    if '<A HREF="config-index.html">' not in text('admin-index.html'):
        failures.append('admin-index.html does not lead to the configuration reference')
    page = text('config-Feeds.html')
    for expected in ('Default:', 'Off, Critical, General, Verbose, Full, Debug'):
        if expected not in page:
            failures.append('config-Feeds.html lacks %r' % expected)


def main():
    build = sys.argv[1]
    work = tempfile.mkdtemp(prefix='vireloft-install-')
    run = os.path.join(work, 'run')
    service = None
    failures = []
    try:
        install(build, run)
        check_help(run, failures)
        check_manifest(run, failures)
        keys = os.path.join(run, 'data', 'keys')
        shipped = sorted(os.listdir(keys))
        if not any(name.endswith('_private.hex') for name in shipped):
            raise SystemExit('no shipped key files in ' + keys)
        # The README's way: move the shipped pairs out, make new ones.
        os.makedirs(os.path.join(work, 'shipped-keys'))
        for name in shipped:
            shutil.move(os.path.join(keys, name), os.path.join(work, 'shipped-keys', name))
        subprocess.run(['./vireloft-keygen'], cwd=run, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
        password = 'admin-' + os.urandom(6).hex()
        protected = subprocess.run(['./vireloft-keygen', '-protect'], cwd=run, check=True, input=password + '\n',
                                   capture_output=True, text=True).stdout.strip()
        if not protected or '\n' in protected:
            raise SystemExit('vireloft-keygen -protect printed %r' % protected)
        # The README shows the value in the form the tool prints.
        with open(os.path.join(SOURCE, 'README.md'), encoding='utf-8') as f:
            shown = re.search(r'`Password=([^`]*?)\.\.\.`', f.read())
        if shown is None or not shown.group(1) or not protected.startswith(shown.group(1)):
            raise SystemExit('the README shows %r, vireloft-keygen -protect printed %r'
                             % (shown.group(1) if shown else None, protected[:16]))
        port = free_port()
        with open(os.path.join(run, 'vireloft.cfg'), 'w') as f:
            f.write('[Service]\r\nPort=%d\r\n\r\n[Administrator]\r\nPassword=%s\r\n' % (port, protected))
        with open(os.path.join(run, 'mine.opml'), 'w') as f:
            f.write('<opml version="1.0"><body/></opml>\n')
        os.makedirs(os.path.join(run, 'mywebui'))
        with open(os.path.join(run, 'mywebui', 'weblogin.tmpl'), 'w') as f:
            f.write('my login page\n')
        with open(os.path.join(run, 'webui', 'websettings.tmpl'), 'a') as f:
            f.write('<!-- edited by the administrator -->\n')
        owned = ['vireloft.cfg', 'mine.opml', 'mywebui/weblogin.tmpl', 'webui/websettings.tmpl'] + \
            ['data/keys/' + name for name in sorted(os.listdir(keys))]
        before = snapshot(run, owned)
        # A shipped file the administrator never had comes back.
        os.remove(os.path.join(run, 'webui', 'webhelp.tmpl'))
        # A template as an earlier release shipped it (listed as shipped) is
        # the release's: the install brings it up to date.
        older = b'<html>the login page of an earlier release</html>\n'
        with open(os.path.join(run, 'webui', 'weblogin.tmpl'), 'wb') as f:
            f.write(older)
        with open(os.path.join(run, 'data', 'shipped.sha256'), 'a') as f:
            f.write('%s  webui/weblogin.tmpl\n' % hashlib.sha256(older).hexdigest())
        # The same text where no release shipped it is the administrator's.
        with open(os.path.join(run, 'webui', 'websettings1.tmpl'), 'wb') as f:
            f.write(older)
        owned.append('webui/websettings1.tmpl')
        before = snapshot(run, owned)

        install(build, run)

        after = snapshot(run, owned)
        for name in owned:
            if after[name] != before[name]:
                failures.append('replaced by the install: ' + name)
        if not os.path.exists(os.path.join(run, 'webui', 'webhelp.tmpl')):
            failures.append('a missing shipped template was not installed')
        if sha256(os.path.join(run, 'webui', 'weblogin.tmpl')) != \
                sha256(os.path.join(SOURCE, 'webui', 'weblogin.tmpl')):
            failures.append('a template as an earlier release shipped it was not updated')
        listed = check_manifest(run, failures)
        if '%s  webui/weblogin.tmpl' % hashlib.sha256(older).hexdigest() not in listed:
            failures.append('the install forgot what an earlier release shipped')
        for name in os.listdir(keys):
            mode = os.stat(os.path.join(keys, name)).st_mode & 0o777
            if name.endswith('_private.hex') and mode != 0o600:
                failures.append('%s has mode %o' % (name, mode))

        # An install made before the record existed (no data/shipped.sha256):
        # a template as an earlier commit had it counts as shipped.
        history = older_template_version()
        if history is not None:
            early = os.path.join(work, 'early')
            install(build, early)
            os.remove(os.path.join(early, 'data', 'shipped.sha256'))
            with open(os.path.join(early, history[0]), 'wb') as f:
                f.write(history[1])
            install(build, early)
            if sha256(os.path.join(early, history[0])) != sha256(os.path.join(SOURCE, history[0])):
                failures.append('%s as an earlier commit had it was not updated' % history[0])

        env = dict(os.environ)
        env.pop('NOTIFY_SOCKET', None)
        with open(os.path.join(work, 'service.out'), 'w') as out:
            service = subprocess.Popen([os.path.join(run, 'vireloft')], cwd=run, env=env,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            wait_listening(port, service)
            code = status_code(port, 'Administrator', password)
            if code != '200':
                failures.append('the protected password answered %s, not 200' % code)
            code = status_code(port, 'Administrator', password + 'x')
            if code != '401':
                failures.append('a wrong password answered %s, not 401' % code)
            service.send_signal(signal.SIGTERM)
            if service.wait(timeout=60) != 0:
                failures.append('the service stopped with %d' % service.returncode)
            service = None
    finally:
        if service is not None:
            service.kill()
            service.wait()
        if failures:
            print(open(os.path.join(work, 'service.out')).read() if os.path.exists(
                os.path.join(work, 'service.out')) else '')
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print('FAIL: ' + failure)
    if failures:
        return 1
    print('install keeps what the administrator made')
    return 0


if __name__ == '__main__':
    sys.exit(main())
