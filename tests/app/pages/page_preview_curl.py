#!/usr/bin/python3
"""GETHTMLPAGEPREVIEW and GETXMLPAGEPREVIEW of the installed service, by curl.

Usage: page_preview_curl.py BUILD_DIR

Installs BUILD_DIR into a scratch folder, serves one RSS feed with Python's
http.server on 127.0.0.1, starts vireloft with that feed and no page, and
asks for previews the way the README tells: the HTML preview with the page
settings URL-encoded in "escapedata" (GET) or as the body (POST), the XML
preview with them as query fields. A request without "section", without
settings, or whose settings configure no page is answered 400 with the
reason. Exit status 0 when all held.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'testutil'))
from free_ports import free_port  # noqa: E402

FEED = '''<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0"><channel><title>Local news</title><link>http://127.0.0.1/</link>
<description>News</description>
<item><title>Bridge reopens after repairs</title><link>http://127.0.0.1/a</link>
<description>The bridge is open again.</description></item>
<item><title>Library extends its hours</title><link>http://127.0.0.1/b</link>
<description>Open until nine.</description></item>
</channel></rss>
'''
SETTINGS = 'Page0Name=Preview\r\nPage0DaysOld=0\r\nPage0EnableXML=Yes\r\n'
PASSWORD = 'preview-' + os.urandom(4).hex()


def wait_listening(port, child, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if child.poll() is not None:
            raise SystemExit('a peer ended with %d' % child.returncode)
        try:
            with socket.create_connection(('127.0.0.1', port), timeout=1):
                return
        except OSError:
            time.sleep(0.2)
    raise SystemExit('nothing listens on %d' % port)


def curl(port, query, body=None):
    """(status, body) of one control request."""
    args = ['curl', '-s', '-w', '\n%{http_code}', '--digest', '-u', 'Administrator:' + PASSWORD]
    if body is not None:
        args += ['--data-binary', body, '-H', 'Content-Type: text/plain']
    args.append('http://127.0.0.1:%d/?%s' % (port, query))
    out = subprocess.run(args, capture_output=True, text=True, timeout=60).stdout
    text, _, code = out.rpartition('\n')
    return code, text


def main():
    build = sys.argv[1]
    work = tempfile.mkdtemp(prefix='vireloft-preview-')
    run = os.path.join(work, 'run')
    children = []
    failures = []

    def check(what, condition, detail=''):
        if not condition:
            failures.append('%s %s' % (what, detail))

    try:
        subprocess.run(['cmake', '--install', build, '--prefix', run], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
        www = os.path.join(work, 'www')
        os.makedirs(www)
        with open(os.path.join(www, 'news.xml'), 'w') as f:
            f.write(FEED)
        feed_port, port = free_port(), free_port()
        children.append(subprocess.Popen(['/usr/bin/python3', '-m', 'http.server', '--bind', '127.0.0.1',
                                          str(feed_port)], cwd=www, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_listening(feed_port, children[-1])
        with open(os.path.join(run, 'vireloft.cfg'), 'w') as f:
            f.write('[Service]\r\nPort=%d\r\n\r\n[Administrator]\r\nPassword=%s\r\n\r\n'
                    '[Feeds]\r\nFeed0Name=News\r\nFeed0URL=http://127.0.0.1:%d/news.xml\r\n'
                    % (port, PASSWORD, feed_port))
        env = dict(os.environ)
        env.pop('NOTIFY_SOCKET', None)
        out = open(os.path.join(work, 'service.out'), 'w')
        service = subprocess.Popen([os.path.join(run, 'vireloft')], cwd=run, env=env, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=subprocess.STDOUT)
        children.append(service)
        wait_listening(port, service)

        escaped = urllib.parse.quote(SETTINGS, safe='')
        html_query = 'action=GETHTMLPAGEPREVIEW&section=Pages&escapedata=' + escaped
        deadline = time.time() + 90
        code, page = curl(port, html_query)
        while 'Bridge reopens after repairs' not in page and time.time() < deadline:
            time.sleep(0.5)
            code, page = curl(port, html_query)
        check('the HTML preview (GET)', code == '200' and 'Library extends its hours' in page, '%s %r' % (code, page[:300]))
        code, page = curl(port, 'action=GETHTMLPAGEPREVIEW&section=Pages', body=SETTINGS)
        check('the HTML preview (POST)', code == '200' and 'Bridge reopens after repairs' in page,
              '%s %r' % (code, page[:300]))
        fields = '&'.join(urllib.parse.quote(line, safe='=') for line in SETTINGS.split('\r\n') if line)
        code, page = curl(port, 'action=GETXMLPAGEPREVIEW&section=Pages&' + fields)
        check('the XML preview', code == '200' and 'Bridge reopens after repairs' in page and page.lstrip().startswith('<'),
              '%s %r' % (code, page[:300]))

        refused = [
            ('no section', 'action=GETHTMLPAGEPREVIEW&escapedata=' + escaped, None, "Missing parameter 'section'"),
            ('no settings', 'action=GETHTMLPAGEPREVIEW&section=Pages', None, 'Missing page settings'),
            ('empty settings', 'action=GETHTMLPAGEPREVIEW&section=Pages&escapedata=', None, 'Missing page settings'),
            ('no page', 'action=GETHTMLPAGEPREVIEW&section=Pages&escapedata=' +
             urllib.parse.quote('Page0DaysOld=0\r\n', safe=''), None, 'No page in these settings'),
            ('another section', 'action=GETHTMLPAGEPREVIEW&section=Feeds&escapedata=' + escaped, None,
             'No page in these settings'),
            ('a disabled page', 'action=GETHTMLPAGEPREVIEW&section=Pages', 'Page0Name=Off\r\nPage0Enable=No\r\n',
             'No page in these settings'),
            ('XML without settings', 'action=GETXMLPAGEPREVIEW&section=Pages', None, 'Missing page settings'),
            ('XML without section', 'action=GETXMLPAGEPREVIEW&' + fields, None, "Missing parameter 'section'"),
        ]
        for what, query, body, reason in refused:
            code, page = curl(port, query, body)
            check('refused (%s)' % what, code == '400' and reason in page, '%s %r' % (code, page[:300]))
        log = open(os.path.join(run, 'logs', 'Pages.log'), errors='replace').read() if os.path.exists(
            os.path.join(run, 'logs', 'Pages.log')) else ''
        check('the log names a refusal', 'Page preview refused' in log or any(
            'Page preview refused' in open(os.path.join(run, 'logs', n), errors='replace').read()
            for n in os.listdir(os.path.join(run, 'logs'))))

        service.send_signal(signal.SIGTERM)
        check('the stop', service.wait(timeout=60) == 0, str(service.returncode))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
        if failures and os.path.exists(os.path.join(work, 'service.out')):
            print(open(os.path.join(work, 'service.out'), errors='replace').read()[-3000:])
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print('FAIL: ' + failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
