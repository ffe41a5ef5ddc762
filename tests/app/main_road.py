#!/usr/bin/python3
"""The main road: the installed service against local peers.

Usage: main_road.py BUILD_DIR [--serve]
       main_road.py --make-run


Installs BUILD_DIR into a fresh folder, starts nginx with the feeds, an FTP
server (pyftpdlib), an SMTP sink (aiosmtpd) and the stub hub over TLS, all
on free 127.0.0.1 ports, writes vireloft.cfg from
tests/fixtures/app/main-road.cfg.in and runs vireloft in the foreground.
It then checks, within a bounded time: the feed cache, the HTML and XML
pages (html5lib, xmllint), the page on the FTP server, the message at the
sink, GETMUXSTATUS and GETLOG over Digest, the hub's subscription and its
pushes (unsigned: a fresh GET, signed: the cache holds the body), and the
stop on SIGTERM (status 0, run-state file gone). Exit status 0 when all
held. With --serve the peers and the service stay up until interrupted.
With --make-run (scripts/main-road) the service is the repository's
release build (`make build-release`), installed into the scratch folder
with the configuration written there; after the checks everything stays up
until interrupted. The scratch folder is removed at the end, also on
Ctrl-C; ./run is never touched.
"""
import email
import html as htmltext
import email.policy
import hashlib
import hmac
import json
import mailbox
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'testutil'))
from free_ports import free_port  # noqa: E402
from nginx_site import nginx_command  # noqa: E402
from service_run import ServiceRun, read, wait_for, wait_listening  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.join(SOURCE, 'tests', 'fixtures')
PYTHON = '/usr/bin/python3'
BOUND = 120
# The page's name in main-road.cfg.in: Latin, CJK and emoji text.
PAGE_NAME = 'Front \u00dcn\u00efcode \u6771\u4eac \U0001f600'


def hubbed_feed(hub_port, title):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<rss version="2.0" '
            'xmlns:atom="http://www.w3.org/2005/Atom"><channel><title>Hubbed</title>'
            '<link>http://example.org/</link>'
            '<atom:link rel="hub" href="https://127.0.0.1:%d/hub"/>'
            '<item><title>%s</title><link>http://example.org/%s</link>'
            '<description>Story %s</description></item></channel></rss>\n' % (hub_port, title, title, title))


class Road(ServiceRun):
    def __init__(self, build):
        super().__init__('vireloft-road-', build)
        self.ports = {name: free_port() for name in
                      ('CONTROL_PORT', 'CALLBACK_PORT', 'FEED_PORT', 'FTP_PORT', 'SMTP_PORT')}
        self.password = 'road-' + os.urandom(6).hex()

    def spawn(self, argv, **kw):
        # Ctrl-C reaches the script alone, which stops the children itself.
        return super().spawn(argv, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN), **kw)

    def start_peers(self):
        # Test PKI: the hub's certificate, trusted through SSL_CERT_FILE.
        pki = self.path('pki')
        os.makedirs(pki)
        openssl = ['/usr/bin/openssl']
        subprocess.run(openssl + ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', pki + '/ca.key',
                                  '-out', pki + '/ca.pem', '-subj', '/CN=Road CA', '-days', '2'],
                       check=True, capture_output=True)
        with open(pki + '/hub.ext', 'w') as f:
            f.write('subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n')
        subprocess.run(openssl + ['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', pki + '/hub.key', '-out',
                                  pki + '/hub.csr', '-subj', '/CN=hub'], check=True, capture_output=True)
        subprocess.run(openssl + ['x509', '-req', '-in', pki + '/hub.csr', '-CA', pki + '/ca.pem', '-CAkey',
                                  pki + '/ca.key', '-CAcreateserial', '-out', pki + '/hub.pem', '-days', '2',
                                  '-extfile', pki + '/hub.ext'], check=True, capture_output=True)
        # Stub hub.
        os.makedirs(self.path('hub'))
        self.spawn([PYTHON, os.path.join(FIXTURES, 'app', 'stub_hub.py'), self.path('hub', 'port'),
                    self.path('hub'), pki + '/hub.pem', pki + '/hub.key'])
        self.hub_port = int(wait_for('hub port', lambda: read(self.path('hub', 'port')).strip(), 30))
        # Feeds on nginx, with an access log of "<status> <uri>".
        root = self.path('nginx', 'root')
        os.makedirs(root)
        for name in ('news', 'sport'):
            shutil.copy(os.path.join(FIXTURES, 'pages', name + '.xml'), os.path.join(root, name + '.xml'))
        with open(os.path.join(root, 'hubbed.xml'), 'w') as f:
            f.write(hubbed_feed(self.hub_port, 'First'))
        n = self.path('nginx')
        self.spawn(nginx_command(n, self.ports['FEED_PORT'], root))
        # FTP server with one user.
        os.makedirs(self.path('ftp'))
        self.spawn([PYTHON, '-c',
                    'import sys\nfrom pyftpdlib.authorizers import DummyAuthorizer\n'
                    'from pyftpdlib.handlers import FTPHandler\nfrom pyftpdlib.servers import FTPServer\n'
                    'import logging\nlogging.basicConfig(level=logging.WARNING)\n'
                    'a = DummyAuthorizer()\na.add_user("reader", sys.argv[2], sys.argv[3], perm="elradfmw")\n'
                    'FTPHandler.authorizer = a\nFTPServer(("127.0.0.1", int(sys.argv[1])), FTPHandler)'
                    '.serve_forever()\n',
                    str(self.ports['FTP_PORT']), self.password, self.path('ftp')])
        # SMTP sink into a maildir.
        self.spawn([PYTHON, '-m', 'aiosmtpd', '-n', '-l', '127.0.0.1:%d' % self.ports['SMTP_PORT'], '-c',
                    'aiosmtpd.handlers.Mailbox', self.path('mail')])
        for name in ('FEED_PORT', 'FTP_PORT', 'SMTP_PORT'):
            wait_listening(self.ports[name])

    def write_config(self):
        text = read(os.path.join(FIXTURES, 'app', 'main-road.cfg.in'), 'rb').decode('utf-8')
        values = dict((k, str(v)) for k, v in self.ports.items())
        values['HUB_PORT'] = str(self.hub_port)
        values['FTP_PASSWORD'] = self.password
        values['ADMIN_PASSWORD'] = self.password
        for name, value in values.items():
            text = text.replace('@%s@' % name, value)
        os.makedirs(self.run, exist_ok=True)
        with open(os.path.join(self.run, 'vireloft.cfg'), 'w', encoding='utf-8') as f:
            f.write(text.replace('\n', '\r\n'))

    def start_service(self):
        return super().start_service({'SSL_CERT_FILE': self.path('pki', 'ca.pem')})

    def control(self, query):
        result = subprocess.run(['curl', '-s', '--digest', '-u', 'Administrator:' + self.password,
                                 'http://127.0.0.1:%d/?%s' % (self.ports['CONTROL_PORT'], query)],
                                capture_output=True, text=True, timeout=30)
        return htmltext.unescape(result.stdout)

    def access_count(self, uri):
        return read(self.path('nginx', 'access.log')).count(' ' + uri + '\n')

    def push(self, mode, body):
        file = self.path('hub', 'push-%s' % mode)
        with open(file, 'w') as f:
            f.write(body)
        before = read(self.path('hub', 'hub.log')).count('"pushed"')
        with open(self.path('hub', 'commands'), 'a') as f:
            f.write('push %s %s\n' % (mode, file))
        wait_for('push ' + mode, lambda: read(self.path('hub', 'hub.log')).count('"pushed"') > before, 60)

    def check(self):
        run = self.run
        for name in ('News', 'Sport', 'Hubbed'):
            wait_for('feeds/%s.xml' % name, lambda: os.path.getsize(os.path.join(run, 'feeds', name + '.xml'))
                     if os.path.exists(os.path.join(run, 'feeds', name + '.xml')) else 0, BOUND)
        html, xml = os.path.join(run, 'www', 'front.html'), os.path.join(run, 'www', 'front.xml')
        wait_for('the pages', lambda: os.path.exists(html) and os.path.exists(xml), BOUND)
        time.sleep(1)
        checker = os.path.join(SOURCE, 'tests', 'app', 'pages', 'page_check.py')
        for mode, page in (('html', html), ('xml', xml)):
            result = subprocess.run([PYTHON, checker, mode, page], capture_output=True, text=True)
            if result.returncode != 0:
                raise SystemExit('%s page: %s' % (mode, result.stderr))
        uploaded = self.path('ftp', 'front.html')
        wait_for('the FTP upload', lambda: os.path.exists(uploaded) and read(uploaded, 'rb') == read(html, 'rb'),
                 BOUND)

        def one_message():
            if not os.path.isdir(self.path('mail', 'new')):
                return None
            for key, message in mailbox.Maildir(self.path('mail'), create=False).items():
                return message
            return None
        message = wait_for('a message at the sink', one_message, BOUND)
        parsed = email.message_from_bytes(message.as_bytes(), policy=email.policy.default)
        if 'reader@example.org' not in str(parsed['To']):
            raise SystemExit('mail to %r' % parsed['To'])
        # The page name from the configuration, read through the charset the
        # page and the mail each declare (the mail as the sink stored it).
        box = mailbox.Maildir(self.path('mail'), create=False)
        with open(self.path('message.eml'), 'wb') as f:
            f.write(box.get_bytes(next(iter(box.keys()))))
        for kind, path, subject in (('html', html, ''),
                                    ('mail', self.path('message.eml'), "Latest news from '%s'" % PAGE_NAME)):
            result = subprocess.run([PYTHON, checker, 'text', kind, path], capture_output=True,
                                    encoding='utf-8', env=dict(os.environ, PYTHONIOENCODING='utf-8'))
            if (result.returncode != 0 or '\ntext %s\n' % PAGE_NAME not in result.stdout or
                    (subject and 'subject %s\n' % subject not in result.stdout)):
                raise SystemExit('%s text: %s%s' % (kind, result.stdout, result.stderr))

        status = self.control('action=GETMUXSTATUS&name=NewsFeedDownloader')
        if 'NewsFeedDownloader' not in status:
            raise SystemExit('GETMUXSTATUS: ' + status[:500])
        log = wait_for('GETLOG lines', lambda: (lambda t: t if all(
            "Feed '%s'" % n in t and 'complete' in t for n in ('News', 'Sport', 'Hubbed')) else None)(
            self.control('action=GETLOG&log=Feeds')), BOUND)
        for name in ('News', 'Sport', 'Hubbed'):
            if not any("Feed '%s'" % name in line and 'complete' in line for line in log.splitlines()):
                raise SystemExit('GETLOG lacks %s:\n%s' % (name, log[-2000:]))

        # The hub: subscription with a secret, verified; pushes.
        hub_log = wait_for('the hub verification', lambda: (lambda t: t if '"verified"' in t else None)(
            read(self.path('hub', 'hub.log'))), BOUND)
        if '"hub.secret": "' not in hub_log:
            raise SystemExit('no hub.secret: ' + hub_log)
        cache = os.path.join(run, 'feeds', 'Hubbed.xml')
        gets = self.access_count('/hubbed.xml')
        unsigned = hubbed_feed(self.hub_port, 'Unsigned')
        self.push('unsigned', unsigned)
        wait_for('a fresh GET after the unsigned push', lambda: self.access_count('/hubbed.xml') > gets, BOUND)
        if read(cache) == unsigned:
            raise SystemExit('the unsigned body reached the cache')
        signed = hubbed_feed(self.hub_port, 'Signed')
        self.push('signed', signed)
        wait_for('the signed body in the cache', lambda: read(cache) == signed, 30)

    def stop(self):
        self.service.send_signal(signal.SIGTERM)
        try:
            code = self.service.wait(20)
        except subprocess.TimeoutExpired:
            raise SystemExit('the service did not stop within its stop wait')
        if code != 0:
            raise SystemExit('exit status %d' % code)
        if os.path.exists(os.path.join(self.run, 'vireloftrun.status')):
            raise SystemExit('the run-state file stayed')


def make_run():
    road = Road(os.path.join(SOURCE, 'build', 'release'))
    try:
        print('building the release tree (make build-release); output in %s' % road.path('build.out'), flush=True)
        with open(road.path('build.out'), 'w') as out:
            # Ctrl-C stops the build itself as well.
            subprocess.run(['make', 'build-release'], cwd=SOURCE, stdin=subprocess.DEVNULL, stdout=out,
                           stderr=subprocess.STDOUT, check=True)
        road.install()
        road.start_peers()
        road.write_config()
        road.start_service()
        print('service started in %s; output in %s' % (road.run, road.path('service.out')), flush=True)
        wait_for('the service', lambda: road.control('action=GETMUXSTATUS').startswith('<'), 120)
        road.check()
        print('main road: everything held; peers and service stay up (Ctrl-C ends them)', flush=True)
        print('control port %d, password %s, feeds on port %d, access log %s' % (
            road.ports['CONTROL_PORT'], road.password, road.ports['FEED_PORT'],
            road.path('nginx', 'access.log')), flush=True)
        road.service.wait()
        return 0
    except KeyboardInterrupt:
        return 0
    except subprocess.CalledProcessError as e:
        sys.stderr.write('%s failed (status %d); see %s\n' % (e.cmd, e.returncode, road.path('build.out')))
        sys.stderr.write(read(road.path('build.out'))[-3000:])
        return 1
    finally:
        # A second Ctrl-C does not cut the clean-up short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        road.close()
        shutil.rmtree(road.work, ignore_errors=True)


def main():
    if '--make-run' in sys.argv:
        return make_run()
    build = os.path.abspath(sys.argv[1])
    road = Road(build)
    ok = False
    try:
        road.install()
        road.start_peers()
        road.write_config()
        road.start_service()
        if '--serve' in sys.argv:
            print('working folder %s, control port %d, password %s' % (
                road.work, road.ports['CONTROL_PORT'], road.password), flush=True)
            road.service.wait()
            return 0
        road.check()
        road.stop()
        ok = True
        print('main road: everything held')
        return 0
    finally:
        road.close()
        if not ok:
            sys.stderr.write('--- service output ---\n' + read(road.path('service.out'))[-4000:])
            for log in ('Feeds', 'Vireloft', 'Page Publisher', 'SMTP Relay'):
                sys.stderr.write('--- %s.log ---\n' % log + read(os.path.join(road.run, 'logs', log + '.log'))[-3000:])
            sys.stderr.write('working folder kept: %s\n' % road.work)
        else:
            shutil.rmtree(road.work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
