#!/usr/bin/python3
"""Remote links against the installed service: no feed steers it home.

Usage: remote_links.py BUILD_DIR

Installs BUILD_DIR into a fresh folder and runs vireloft there with update
subscriptions on and no administrator password (the default), on free
127.0.0.1 ports. nginx serves feeds whose hub links and cloud elements
name the service's own control server, written in the ways an address can
be written (PAUSE in the query), and a feed whose hub is a listed LocalUrl.
Checks, within a bounded time: every such subscription is refused and
logged, the listed hub gets its subscription, GETSTATUS answers within a
second throughout and the service never pauses, and a pushed notice that
names the control server downloads nothing. Exit status 0 when all held.
"""
import os
import shutil
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'testutil'))
from free_ports import free_port  # noqa: E402
from nginx_site import nginx_command  # noqa: E402
from service_run import ServiceRun, feeds_log, listening, read, running_status, wait_for  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.join(SOURCE, 'tests', 'fixtures')
PYTHON = '/usr/bin/python3'
BOUND = 90

# How a feed may write the address of this machine's loopback.
SPELLINGS = ['127.0.0.1', '127.1', '0x7f.1', '2130706433', '[::ffff:127.0.0.1]', '0.0.0.0', 'localhost']


def feed(head, title):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<rss version="2.0" '
            'xmlns:atom="http://www.w3.org/2005/Atom"><channel><title>%s</title>%s'
            '<item><title>%s story</title><link>http://example.org/%s</link></item></channel></rss>\n'
            % (title, head, title, title))


class Run(ServiceRun):
    def __init__(self, build):
        super().__init__('vireloft-links-', build)
        self.control_port = free_port()
        self.callback_port = free_port()
        self.feed_port = free_port()

    def start(self):
        self.install()
        os.makedirs(self.path('hub'))
        self.spawn([PYTHON, os.path.join(FIXTURES, 'app', 'stub_hub.py'), self.path('hub', 'port'),
                    self.path('hub')])
        self.hub_port = int(wait_for('hub port', lambda: read(self.path('hub', 'port')).strip(), 30))
        control = 'service?action=PAUSE'
        feeds = []
        for i, spelling in enumerate(SPELLINGS):
            feeds.append(('hub%d' % i, '<atom:link rel="hub" href="http://%s:%d/%s"/>'
                          % (spelling, self.control_port, control)))
            feeds.append(('cloud%d' % i, '<cloud domain="%s" port="%d" path="/?action=PAUSE" '
                          'registerProcedure="p" protocol="http-post"/>' % (spelling, self.control_port)))
        feeds.append(('listed', '<atom:link rel="hub" href="http://127.0.0.1:%d/hub"/>' % self.hub_port))
        self.feeds = [name for name, _ in feeds]
        root = self.path('nginx', 'root')
        os.makedirs(root)
        for name, head in feeds:
            with open(os.path.join(root, name + '.xml'), 'w') as f:
                f.write(feed(head, name))
        n = self.path('nginx')
        self.spawn(nginx_command(n, self.feed_port, root))
        lines = ['[Service]', 'Port=%d' % self.control_port, '[Feeds]', 'LogLevel=Debug', 'MaxConnections=4',
                 'Updates=Yes', 'CallbackHost=127.0.0.1', 'Port=%d' % self.callback_port,
                 'LocalUrl0=http://127.0.0.1:%d/hub' % self.hub_port]
        for i, name in enumerate(self.feeds):
            lines += ['Feed%dName=%s' % (i, name), 'Feed%dURL=http://127.0.0.1:%d/%s.xml' % (i, self.feed_port, name)]
        os.makedirs(self.run, exist_ok=True)
        with open(os.path.join(self.run, 'vireloft.cfg'), 'w') as f:
            f.write('\r\n'.join(lines) + '\r\n')
        self.start_service()

    def status(self):
        return running_status(self.control_port)

    def feeds_log(self):
        return feeds_log(self.control_port, self.run)

    def check(self):
        wait_for('the control server', lambda: listening(self.control_port), 60)
        self.status()
        # Each link is refused at the connect, or, where the URL cannot be
        # read (an IPv6 literal with a port), leads to no subscription.
        def refused():
            log = self.feeds_log()
            return all("for '%s' (Connection to an address of this machine refused)" % name in log or
                       "for feed '%s' (0xfffffffe)" % name in log for name in self.feeds if name != 'listed')
        wait_for('every remote link refused', refused, BOUND, during=self.status)
        if "for 'listed' (Connection" in self.feeds_log():
            raise SystemExit('the listed hub was refused')
        wait_for('the listed hub verified', lambda: '"verified"' in read(self.path('hub', 'hub.log')), BOUND,
                 during=self.status)
        # A change notice and an unsigned push naming the control server: it
        # is no configured feed, so both are refused.
        gets = read(self.path('nginx', 'access.log')).count('\n')
        target = 'http://127.0.0.1:%d/service?action=PAUSE' % self.control_port
        callback = 'http://127.0.0.1:%d/action/notify' % self.callback_port
        for url, body in ((callback, urllib.parse.urlencode({'url': target}).encode()),
                          (callback + '?feedurl=' + urllib.parse.quote(target, safe=''), b'<rss/>')):
            try:
                with urllib.request.urlopen(urllib.request.Request(url, data=body), timeout=5) as reply:
                    raise SystemExit('notice naming no feed answered %d' % reply.status)
            except urllib.error.HTTPError as error:
                if error.code != 404:
                    raise SystemExit('notice answered %d' % error.code)
        for _ in range(10):
            self.status()
            time.sleep(0.2)
        if read(self.path('nginx', 'access.log')).count('\n') != gets:
            raise SystemExit('a notice naming the control server downloaded a feed')
        log = read(os.path.join(self.run, 'logs', 'Vireloft.log')) + read(self.path('service.out'))
        if 'Command (PAUSE)' in log:
            raise SystemExit('the control server saw PAUSE:\n' + log[-2000:])


def main():
    run = Run(os.path.abspath(sys.argv[1]))
    ok = False
    try:
        run.start()
        run.check()
        ok = True
        print('remote links: everything held')
        return 0
    finally:
        run.close()
        if not ok:
            sys.stderr.write('--- service output ---\n' + read(run.path('service.out'))[-3000:])
            sys.stderr.write('--- Feeds.log ---\n' + run.feeds_log()[-4000:])
            sys.stderr.write('working folder kept: %s\n' % run.work)
        else:
            shutil.rmtree(run.work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
