#!/usr/bin/python3
"""The installed service measured from outside, each figure beside its peer.

Usage: service_bench.py BUILD_DIR [--short] [--feeds N] [--keep] [--only PART]
                        [--runs K] [--idle-seconds S] [--stories K] [--sites M]
                        [--all-stories] [--against BUILD2] [--log-max-size KB [--log-history N]]

Installs BUILD_DIR into a scratch folder, starts nginx (one worker) with
generated 12 KB feeds and a small static file, pyftpdlib and postfix's
smtp-sink on free 127.0.0.1 ports, writes a configuration and starts
vireloft in the foreground there. Then, driving it like a user:
  - control server: GETSTATUS with sequential curl requests (p50) and with
    wrk -c4 -t2 -d10s, against nginx serving the static file;
  - feed cycle: start to the published page with N feeds (1,000) over 8
    connections, against curl --parallel --parallel-max 8 on the same URLs;
    with the start to the control port listening and to the first feed
    request (nginx's access log);
  - memory after the cycle: resident size and peak (VmRSS, VmHWM) against
    the peak of python3-feedparser fetching and parsing the same feeds
    (bench/feedparser_peak.py); `--only cycle` stops after this part;
  - idle CPU of the whole process over a minute, after the cycle;
  - due-feed latency: a feed due at a minute boundary while a client sends
    GETSTATUS every second (nginx's access log gives the download time);
  - FTP: the page's upload of its two files (HTML and XML of 300 stories,
    about 60 and 100 KB) to pyftpdlib, from the local page's write to the
    last file complete on the server;
  - mail: 500 messages of 10 KB queued for the relay into smtp-sink (spool
    files dropped into its queue folder, as another program would queue
    them), from the first queued to the last the sink accepted, against
    smtp-source -s 4 sending the same count and size into a second sink;
  - DNS: uncached A lookups of distinct names on a dnsmasq without a
    cache, against dnsperf with as many queries outstanding as the
    resolver has workers. The binary has no user-facing bulk lookup, so
    this drives the resolver's library through BUILD_DIR/bench/dns_bench
    (a tree configured with -DVIRELOFT_BENCH=ON; skipped without it).
  - large feeds (`--only large`, not in the full run): eight 15 MiB feeds
    served at once, one set padded with a comment and one made of tiny
    empty elements; the peak resident size (VmHWM) of each run.
  - scale (`--only scale`, not in the full run): K runs (--runs, 5) of a
    fresh installation with N feeds, each started on a synced file system
    (the last run's files deleted and on disk) with the served feeds read
    into memory just before, and giving: start to the published page
    against curl --parallel-max 8 over the same URLs (to /dev/null, and
    writing each feed to a file of its own in a fresh folder), and its three
    phases (start to the first feed request, first to last feed answered
    in nginx's access log, last answer to the page); peak and
    after-cycle RSS (VmHWM, VmRSS) and the RSS a feed; the unchanged second
    cycle: every feed falls due again at one minute boundary in the same
    process (a feed is due in the first second after the boundary counted
    from its last fetch, which is when its first-cycle parse ended), timed
    from the service's first request to nginx's answer to the last feed,
    with the first request's lag after the boundary's next second, against
    curl fetching the same URLs conditionally on the ETag and
    Last-Modified of its first fetch (nginx answers 304); idle CPU over S
    seconds (--idle-seconds, 60) after it; the slowest GETSTATUS (max and
    p99) of a client sending one every 20 ms during start-up (start to the
    first feed request), the cycle (to the last feed answered) and the
    publish (to 3 s after the page, or after the page of every story); the time from SIGTERM to the exit.
    Closes with one table row over the runs. Its feeds are 12 KB of K
    stories (--stories, 14): a title, a guid and an HTML description of
    words drawn from a fixed list, long enough to fill the size; the other
    parts' feeds are about 65 short stories. With --all-stories a second
    page prints every story of every feed (MaxStories = stories x feeds),
    and each run gives the start to it beside the start to the page of the
    default size, from the same process.
  - start (`--only start`, not in the full run): K starts of the scale
    part's fresh installation, each timed to the end of the first feed
    request in nginx's access log, with the service's resident size
    (VmRSS) and minor page faults then; the service is killed after each.
    The start's figure of the scale part in seconds a run, not minutes.
  - side by side (`--against BUILD2`; the scale part, run when no --only
    is given, or the start part): a change's cost in one command. Both
    builds are installed and measured in the same run against the same
    nginx and feeds, their runs interleaved (round 1 BUILD_DIR then BUILD2,
    round 2 BUILD2 then BUILD_DIR, and so on), each scale run with its curl
    fetches beside it. Each
    run's line is labelled with its build (folder and the commit its source
    is at, "+" when that tree has changes); the table has a row a build;
    then each figure of both on one line (A = BUILD_DIR, B = BUILD2),
    median (min-max) over the runs and the ratio A / B: the cycle, curl,
    cycle / curl, curl writing files and the cycle over it, the three
    phases, the CPU used from the start to 3 s after the page, peak RSS
    and RSS after the cycle, the unchanged cycle, idle CPU, the stop,
    the worst GETSTATUS during the start, the cycle and the publish, and
    the page of every story with --all-stories. For example
      bench/service_bench.py build/release --against ../base/build/release \
          --feeds 1000 --runs 3 --idle-seconds 5
  - held heap (`--only heap`, not in the full run): one cycle of N feeds
    (--stories K a feed, 14) with the service under heaptrack, killed
    (SIGKILL) three seconds after the page, so that what heaptrack counts as
    never freed is what the service held after the cycle: the RSS a feed
    then, the heap held a feed, and the allocation sites holding the most
    (--sites M, 12) with their bytes a feed.
  - republish (`--only republish`, not in the full run): K runs of N feeds
    of 12 KB (--stories a feed, 14) whose descriptions hold markup the
    sanitiser must parse (a class attribute), with the page of every story
    as with --all-stories: the start to that page, then, once every feed
    fell due again and one of them changed, the last feed's answer to that
    page written again.
  - warm restart (`--only restart`, not in the full run): K runs of N feeds
    (--stories a feed, 14): a first cycle to the page, a stop, and a start
    again on the same files with no feed due; then, over the start's busy
    time (until its main thread used under 5% of a core over a second):
    the CPU of the main thread and of the whole process, the start to the control port's first
    answer, the worst GETSTATUS of a client sending one every 20 ms, the
    feed requests made (none are due) and whether the page was written
    again.
--log-max-size KB gives every log of the service that size limit (LogMaxSize
in each section with a log), so that the logs rotate during the run, and
--log-history N their count of history files (LogHistory, 3 by default).
--only PART runs one part (control, cycle, memory, idle, due, ftp, mail, dns, large, scale, heap,
republish, restart) with
what it needs; memory is measured with the cycle. Each line gives the figure,
the peer's and the ratio. --short (make test) runs 20 feeds, a few control
requests, no wrk, idle, FTP or mail part, and fails when a control request
takes longer than 1 s or the page does not appear within a generous bound.
"""
import http.client
import json
import os
import random
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'testutil'))
from free_ports import free_port  # noqa: E402
import service_run  # noqa: E402
from service_run import ServiceRun  # noqa: E402

PYTHON = '/usr/bin/python3'
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FEED_BYTES = 12 * 1024
SCALE_STORIES = 14
CONNECTIONS = 8
MAIL_COUNT = 500
MAIL_BYTES = 10240
DNS_NAMES = 5000
DNS_OUTSTANDING = 20  # the resolver's workers, one query each
NGINX_FILES = min(65536, resource.getrlimit(resource.RLIMIT_NOFILE)[1] % (1 << 62) or 65536)
PROBE_PERIOD = 0.02  # GETSTATUS every 20 ms while the scale part watches


# Asked every 10 ms: what the bench waits for is often what it times.
def wait_for(what, test, seconds, interval=0.01):
    return service_run.wait_for(what, test, seconds, interval)


def wait_listening(port, seconds=30):
    service_run.wait_listening(port, seconds, 0.01)


def feed_text(index, size):
    head = ('<?xml version="1.0" encoding="utf-8"?>\n<rss version="2.0"><channel>'
            '<title>Feed %d</title><link>http://example.org/%d/</link>'
            '<description>Bench feed</description>\n' % (index, index))
    items = []
    length = len(head)
    n = 0
    while length < size - 200:
        items.append('<item><title>Story %d of feed %d</title><link>http://example.org/%d/%d</link>'
                     '<description>Text of story %d, a few words long so that the feed has some '
                     'body to parse.</description></item>\n' % (n, index, index, n, n))
        length += len(items[-1])
        n += 1
    return head + ''.join(items) + '</channel></rss>\n'


# Words of the stories of story_feed_text.
WORDS = ('city council budget vote school water river bridge road market price energy power plant '
         'report health hospital doctor patient study science research team game season player coach '
         'weather storm rain snow summer winter court judge law police fire station train airport flight '
         'company worker union strike bank loan rate house home family child parent museum art music '
         'festival film book library park garden farm food restaurant street village region country '
         'government minister election party plan project year month week today local national new '
         'old first last big small early late public private open closed says said will would could '
         'after before during while about over under near with from into against between through').split()


def story_feed_text(index, size, stories, rewritten=False, changed=False):
    """A feed of about size bytes made of the given number of stories,
    each with a title, a link, a guid and an escaped HTML description of
    pseudo-random words (the same for the same index) filling its share.
    rewritten: each description's paragraph has a class attribute, which
    the sanitiser drops (it parses such markup); changed: the first story
    is another one (its guid and link differ)."""
    rng = random.Random(index)
    head = ('<?xml version="1.0" encoding="utf-8"?>\n<rss version="2.0"><channel>'
            '<title>Feed %d</title><link>http://example.org/%d/</link>'
            '<description>Bench feed</description>\n' % (index, index))
    tail = '</channel></rss>\n'
    share = (size - len(head) - len(tail)) // stories
    items = []
    for n in range(stories):
        title = ' '.join(rng.choice(WORDS) for _ in range(7)).capitalize()
        suffix = 'b' if changed and n == 0 else ''
        link = 'http://example.org/%d/%d%s' % (index, n, suffix)
        before = ('<item><title>%s</title><link>%s</link><guid isPermaLink="false">feed-%d-story-%d%s</guid>'
                  '<description>&lt;p%s&gt;' % (title, link, index, n, suffix,
                                                  ' class="lead"' if rewritten else ''))
        after = (' &lt;a href="%s/more"&gt;Read more&lt;/a&gt;&lt;/p&gt;</description></item>\n' % link)
        words = []
        length = len(before) + len(after)
        while length < share:
            words.append(rng.choice(WORDS))
            length += len(words[-1]) + 1
        items.append(before + ' '.join(words).capitalize() + '.' + after)
    return head + ''.join(items) + tail


def cpu_seconds(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


class SinkCounter:
    """The message count smtp-sink reports, and when it reached a number."""

    def __init__(self, pipe):
        self.messages = 0
        self.reached = {}
        self.changed = threading.Condition()
        threading.Thread(target=self.read, args=(pipe,), daemon=True).start()

    def read(self, pipe):
        text = b''
        while True:
            chunk = os.read(pipe.fileno(), 65536)
            if not chunk:
                return
            now = time.perf_counter()
            text = (text + chunk)[-256:]
            found = re.findall(rb'mesg=(\d+)', text)
            if found:
                with self.changed:
                    self.messages = int(found[-1])
                    self.reached.setdefault(self.messages, now)
                    self.changed.notify_all()

    def wait(self, count, seconds):
        """The time the count was reached, or None after seconds."""
        deadline = time.perf_counter() + seconds
        with self.changed:
            while self.messages < count:
                left = deadline - time.perf_counter()
                if left <= 0:
                    return None
                self.changed.wait(left)
            return min(t for n, t in self.reached.items() if n >= count)


class AccessLog:
    """nginx's access log read on from where the last read ended."""

    def __init__(self, path):
        self.path = path
        self.offset = os.path.getsize(path) if os.path.exists(path) else 0
        self.rest = ''

    def read(self):
        """The requests logged since the last read: (end time, status, URI)."""
        try:
            with open(self.path) as f:
                f.seek(self.offset)
                text = self.rest + f.read()
                self.offset = f.tell()
        except OSError:
            return []
        lines = text.split('\n')
        self.rest = lines.pop()
        entries = []
        for line in lines:
            fields = line.split()
            if len(fields) >= 3:
                entries.append((float(fields[0]), fields[1], fields[2]))
        return entries


def is_feed_uri(uri):
    return re.fullmatch(r'/f\d+\.xml', uri) is not None


class StatusProber:
    """A control client sending GETSTATUS every PROBE_PERIOD on a new
    connection, each request's send time and latency kept. Requests refused
    before the port listens are not counted."""

    def __init__(self, port):
        self.port = port
        self.samples = []
        self.failures = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.thread.join(150)

    def loop(self):
        while not self.stopping.is_set():
            sent = time.time()
            began = time.perf_counter()
            try:
                connection = http.client.HTTPConnection('127.0.0.1', self.port, timeout=120)
                connection.request('GET', '/?action=GETSTATUS')
                answer = connection.getresponse()
                answer.read()
                connection.close()
                if answer.status == 200:
                    self.samples.append((sent, time.perf_counter() - began))
                else:
                    self.failures += 1
            except ConnectionRefusedError:
                pass
            except (OSError, http.client.HTTPException):
                self.failures += 1
            self.stopping.wait(PROBE_PERIOD)

    def latencies(self, begin, end):
        return sorted(latency for sent, latency in self.samples if begin <= sent < end)


def percentile(values, share):
    """The value at or below which the share of the sorted values lies."""
    if not values:
        return None
    return values[max(0, min(len(values) - 1, int(len(values) * share + 0.999999) - 1))]


def spool_file(uid, index, body):
    """A message in the queue's spool format: the 26-byte header, the RFC 822
    text and the metadata block with its envelope."""
    content = ('From: News <news@example.org>\r\nTo: reader@example.org\r\n'
               'Subject: Bench message %d\r\nMessage-ID: <%s@bench.example.org>\r\n'
               'Date: Sun, 13 Dec 2026 12:00:00 +0000\r\nMIME-Version: 1.0\r\n'
               'Content-Type: text/plain; charset=us-ascii\r\n\r\n' % (index, uid)).encode() + body
    meta = ('<qvtml><type>email</type><uid>%s</uid><returnpath>news@example.org</returnpath>'
            '<rcptto>reader@example.org</rcptto><emailtype>0</emailtype><emaildir>0</emaildir></qvtml>' % uid)
    return b'QVTML100EMAIL   ' + b'%10d' % len(content) + content + meta.encode()


def build_label(build):
    """The build folder's name and the commit its source tree is at (with
    "+" when that tree has changes not committed), as far as git tells."""
    source = None
    try:
        with open(os.path.join(build, 'CMakeCache.txt')) as f:
            for line in f:
                if line.startswith('CMAKE_HOME_DIRECTORY:'):
                    source = line.split('=', 1)[1].strip()
    except OSError:
        pass
    label = os.path.relpath(build) if len(os.path.relpath(build)) < len(build) else build
    if source:
        head = subprocess.run(['git', '-C', source, 'rev-parse', '--short', 'HEAD'], capture_output=True,
                              text=True).stdout.strip()
        changed = subprocess.run(['git', '-C', source, 'status', '--porcelain', '--untracked-files=no'],
                                 capture_output=True, text=True).stdout.strip()
        if head:
            label += ' @' + head + ('+' if changed else '')
    return label


class Bench(ServiceRun):
    def __init__(self, build, feeds, short, stories=None, against=None):
        super().__init__('vireloft-bench-', build)
        # The builds the scale part runs in turn: build, and the one it is
        # compared with.
        self.builds = [build] + ([against] if against else [])
        self.labels = {b: build_label(b) for b in self.builds}
        self.feeds = feeds
        self.stories = stories  # stories a feed, or None for feed_text's feeds
        self.rewritten = False  # story feeds whose markup the sanitiser parses
        self.all_stories = False  # a page of every story beside the default one
        self.log_max_size = None  # LogMaxSize of every log, KB, when set
        self.log_history = 3  # and their LogHistory
        self.short = short
        self.root = os.path.join(self.work, 'nginx', 'root')
        self.ports = {name: free_port() for name in ('control', 'nginx', 'ftp', 'sink', 'sink2')}
        self.figures = []
        self.failures = []

    def report(self, name, ours, peer_name, peer, unit, higher_is_better):
        if peer and ours:
            ratio = ours / peer
            text = '%-34s %12.4g %-6s %-26s %12.4g %-6s ratio %.4g' % (
                name, ours, unit, peer_name, peer, unit, ratio)
        else:
            text = '%-34s %12.4g %-6s %-26s %s' % (name, ours or 0, unit, peer_name,
                                                 '%.4g' % peer if peer else '-')
        self.figures.append(text)
        print(text, flush=True)

    # --- peers ---
    def start_nginx(self):
        os.makedirs(self.root)
        os.makedirs(self.path('nginx', 'tmp'))
        # Generated once per run of the bench; every part and repeat serves them.
        for i in range(self.feeds):
            with open(os.path.join(self.root, 'f%04d.xml' % i), 'w') as f:
                f.write(feed_text(i, FEED_BYTES) if self.stories is None
                        else story_feed_text(i, FEED_BYTES, self.stories, self.rewritten))
        with open(os.path.join(self.root, 'small.txt'), 'w') as f:
            f.write('x' * 400)
        n = self.path('nginx')
        with open(os.path.join(n, 'nginx.conf'), 'w') as f:
            # Room for the bench's peers at any feed count: the descriptor
            # limit is raised for nginx alone, as far as the hard limit allows.
            f.write(('%sworker_processes 1;\nworker_rlimit_nofile %d;\npid %s/nginx.pid;\nerror_log %s/error.log;\n'
                     'events { worker_connections %d; }\nhttp {\n'
                     "  log_format feeds '$msec $status $request_uri $connection';\n  access_log %s/access.log feeds;\n"
                     '  client_body_temp_path %s/tmp/body;\n  proxy_temp_path %s/tmp/proxy;\n'
                     '  fastcgi_temp_path %s/tmp/fastcgi;\n  uwsgi_temp_path %s/tmp/uwsgi;\n'
                     '  scgi_temp_path %s/tmp/scgi;\n  types { application/rss+xml xml; text/plain txt; }\n'
                     '  keepalive_requests 100000;\n'
                     '  server {\n    listen 127.0.0.1:%d;\n    location / { root %s; }\n  }\n}\n') %
                    ('user root;\n' if os.geteuid() == 0 else '', NGINX_FILES, n, n, NGINX_FILES // 2, n, n, n, n, n, n,
                     self.ports['nginx'], self.root))
        self.spawn(['/usr/sbin/nginx', '-p', n, '-c', n + '/nginx.conf', '-g', 'daemon off;'])
        wait_listening(self.ports['nginx'])

    def start_ftp(self):
        os.makedirs(self.path('ftp'))
        self.spawn([PYTHON, '-c',
                    'import sys, logging\nfrom pyftpdlib.authorizers import DummyAuthorizer\n'
                    'from pyftpdlib.handlers import FTPHandler\nfrom pyftpdlib.servers import FTPServer\n'
                    'logging.basicConfig(level=logging.WARNING)\n'
                    'a = DummyAuthorizer()\na.add_user("bench", "bench", sys.argv[2], perm="elradfmw")\n'
                    'FTPHandler.authorizer = a\nFTPServer(("127.0.0.1", int(sys.argv[1])), FTPHandler)'
                    '.serve_forever()\n', str(self.ports['ftp']), self.path('ftp')])
        wait_listening(self.ports['ftp'])

    def start_sink(self, port):
        # smtp-sink -c prints its running totals ("... mesg=N") each time a
        # message or session ends; a reader thread keeps the pipe drained.
        child = self.spawn(['/usr/sbin/smtp-sink', '-c', '-u', 'root' if os.geteuid() == 0 else
                            os.environ.get('USER', 'nobody'), '127.0.0.1:%d' % port, '256'],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        counter = SinkCounter(child.stdout)
        wait_listening(port)
        return counter

    # --- the service ---
    def write_config(self, due_time=None, ftp=False, feeds=None, every_feed_time=None):
        lines = ['[Service]', 'Port=%d' % self.ports['control'], '', '[Administrator]', 'Password=',
                 'EmailFromAddress=news@example.org', '', '[Feeds]',
                 'MaxConnections=%d' % CONNECTIONS, 'Updates=No']
        if every_feed_time is not None:
            lines += ['DefaultTime=%s' % every_feed_time, 'DefaultCycle=1']
        for i in range(self.feeds if feeds is None else feeds):
            lines.append('Feed%dName=F%04d' % (i, i))
            lines.append('Feed%dURL=http://127.0.0.1:%d/f%04d.xml' % (i, self.ports['nginx'], i))
        if due_time is not None:
            lines.append('Feed0Time=%s' % due_time)
            lines.append('Feed0Cycle=1')
        lines += ['', '[Pages]', 'Page0Name=Front', 'Page0Page=www/front.html', 'Page0DaysOld=0']
        if self.all_stories:
            lines += ['Page1Name=All', 'Page1Page=www/all.html', 'Page1DaysOld=0',
                      'Page1MaxStories=%d' % (self.feeds * (self.stories or SCALE_STORIES))]
        if ftp:
            # 300 stories: HTML of about 60 KB and XML of about 100 KB.
            lines += ['Page0MaxStories=300', 'Page0EnableXML=Yes', 'Page0XMLFileName=www/front.xml',
                      'Page0XMLLink=http://127.0.0.1/front.xml', 'Page0FTP=Yes', 'Page0FTPHost=127.0.0.1',
                      'Page0FTPPort=%d' % self.ports['ftp'], 'Page0FTPUser=bench', 'Page0FTPPass=bench',
                      'Page0FTPFileName=front.html', 'Page0XMLPublishToFTP=Yes',
                      'Page0XMLFTPXMLFileName=front.xml']
        lines += ['', '[SMTPSender]', 'UseSmartHost=Yes', 'SmartHost=127.0.0.1',
                  'SmartPort=%d' % self.ports['sink'], 'Connections=4', '']
        if self.log_max_size is not None:
            # Every log's size limit and history, in each section that has a log.
            keys = 'LogMaxSize=%d\r\nLogHistory=%d' % (self.log_max_size, self.log_history)
            lines = ['[Application]', keys, ''] + [
                line + '\r\n' + keys if line in ('[Service]', '[Feeds]', '[Pages]', '[SMTPSender]') else line
                for line in lines]
        os.makedirs(self.run, exist_ok=True)
        with open(os.path.join(self.run, 'vireloft.cfg'), 'w') as f:
            f.write('\r\n'.join(lines))

    def start_service(self, wrapper=None):
        """Starts the service, under wrapper (a command line) when given, else
        under BENCH_WRAPPER (a profiler's command line) when set."""
        env = dict(os.environ)
        env.pop('NOTIFY_SOCKET', None)
        self.service_log = open(self.path('service.out'), 'w')
        started = time.time()
        if wrapper is None:
            wrapper = os.environ.get('BENCH_WRAPPER', '').split()
        self.service = self.spawn(wrapper + [os.path.join(self.run, 'vireloft')], cwd=self.run, env=env,
                                  stdout=self.service_log, stderr=subprocess.STDOUT)
        return started

    def stop_service(self):
        if self.service is None or self.service.poll() is not None:
            return
        self.service.send_signal(signal.SIGTERM)
        try:
            code = self.service.wait(30)
        except subprocess.TimeoutExpired:
            self.service.kill()
            self.failures.append('the service did not stop within 30 s')
            return
        if code != 0:
            self.failures.append('the service exited with status %d' % code)

    def page(self):
        return os.path.join(self.run, 'www', 'front.html')

    def every_page(self):
        return os.path.join(self.run, 'www', 'all.html')

    # --- measures ---
    def timed_get(self, url):
        # curl's own time from connect to the last byte, without its start-up.
        result = subprocess.run(['curl', '-s', '-o', '/dev/null', '-w', '%{http_code} %{time_total}', '--max-time',
                                 '30', url], capture_output=True, text=True)
        code, _, seconds = result.stdout.partition(' ')
        return float(seconds or 0), code

    def control_url(self):
        return 'http://127.0.0.1:%d/?action=GETSTATUS' % self.ports['control']

    def sequential(self, url, count):
        times = []
        for _ in range(count):
            elapsed, code = self.timed_get(url)
            if code != '200':
                raise SystemExit('%s answered %r' % (url, code))
            times.append(elapsed)
        return times

    def control_requests(self, count):
        ours = self.sequential(self.control_url(), count)
        nginx = self.sequential('http://127.0.0.1:%d/small.txt' % self.ports['nginx'], count)
        self.report('GETSTATUS p50 (sequential curl)', statistics.median(ours) * 1000,
                    'nginx small file', statistics.median(nginx) * 1000, 'ms', False)
        self.report('GETSTATUS slowest', max(ours) * 1000, 'nginx small file', max(nginx) * 1000, 'ms', False)
        if max(ours) > 1.0:
            self.failures.append('a control request took %.3f s' % max(ours))

    def wrk(self, url):
        if shutil.which('wrk') is None:
            return None
        out = subprocess.run(['wrk', '-c4', '-t2', '-d10s', url], capture_output=True, text=True).stdout
        m = re.search(r'Requests/sec:\s*([\d.]+)', out)
        return float(m.group(1)) if m else None

    def control_load(self):
        ours = self.wrk(self.control_url())
        peer = self.wrk('http://127.0.0.1:%d/small.txt' % self.ports['nginx'])
        self.report('GETSTATUS wrk -c4 -t2 -d10s', ours, 'nginx small file', peer, 'req/s', True)

    def curl_parallel(self):
        urls = self.path('urls.txt')
        with open(urls, 'w') as f:
            for i in range(self.feeds):
                f.write('url = "http://127.0.0.1:%d/f%04d.xml"\noutput = "/dev/null"\n' % (self.ports['nginx'], i))
        began = time.perf_counter()
        subprocess.run(['curl', '-s', '--parallel', '--parallel-max', str(CONNECTIONS), '-K', urls], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return time.perf_counter() - began

    def first_feed_request(self):
        # nginx logs each request as it ends ("$msec $status $request_uri
        # $connection").
        with open(self.path('nginx', 'access.log')) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 3 and fields[2].endswith('.xml'):
                    return float(fields[0])
        return None

    def feed_connections(self, skip):
        # Connections that carried feed requests, from line skip of the
        # access log on; and the log's line count.
        seen = set()
        count = 0
        with open(self.path('nginx', 'access.log')) as f:
            for count, line in enumerate(f, 1):
                fields = line.split()
                if count > skip and len(fields) >= 4 and fields[2].endswith('.xml'):
                    seen.add(fields[3])
        return len(seen), count

    def cycle(self, bound):
        started = self.start_service()
        wait_listening(self.ports['control'], 60)
        listening = time.time() - started
        # Looked for every millisecond: the cycle's end is timed to within one.
        wait_for('the published page', lambda: os.path.exists(self.page()), bound, 0.001)
        ours = time.time() - started
        first = self.first_feed_request()
        connections, lines = self.feed_connections(0)
        self.report('cycle %d feeds to the page' % self.feeds, ours,
                    'curl --parallel-max %d' % CONNECTIONS, self.curl_parallel(), 's', False)
        self.report('connections for the feeds', connections, 'curl --parallel-max %d' % CONNECTIONS,
                    self.feed_connections(lines)[0], '', False)
        self.report('start to the control port listening', listening, '', None, 's', False)
        if first is not None:
            self.report('start to the first feed request', first - started, '', None, 's', False)
        self.memory()
        return ours

    def status_kb(self, field):
        with open('/proc/%d/status' % self.service.pid) as f:
            for line in f:
                if line.startswith(field + ':'):
                    return int(line.split()[1])
        return 0

    def memory(self):
        time.sleep(2)  # the publish's after-work (seen-URL cache, stream emptied)
        rss, peak = self.status_kb('VmRSS'), self.status_kb('VmHWM')
        urls = self.path('peer-urls.txt')
        with open(urls, 'w') as f:
            for i in range(self.feeds):
                f.write('http://127.0.0.1:%d/f%04d.xml\n' % (self.ports['nginx'], i))
        out = subprocess.run([PYTHON, os.path.join(SOURCE, 'bench', 'feedparser_peak.py'), urls,
                              str(CONNECTIONS)], capture_output=True, text=True).stdout.split()
        peer = int(out[-1]) / 1024.0 if out else None
        self.report('RSS after the cycle', rss / 1024.0, 'feedparser peak RSS', peer, 'MB', False)
        self.report('peak RSS (VmHWM) of the cycle', peak / 1024.0, 'feedparser peak RSS', peer, 'MB', False)
        with open('/proc/%d/stat' % self.service.pid) as f:
            fields = f.read().rpartition(')')[2].split()
        self.report('page faults up to here', int(fields[7]) + int(fields[9]), '', None, '', False)
        ticks = os.sysconf('SC_CLK_TCK')
        self.report('CPU time up to here', (int(fields[11]) + int(fields[12])) / ticks, '', None, 's', False)

    def service_pids(self):
        """The processes running the installed binary (the service under a
        wrapper such as heaptrack is not the wrapper's process)."""
        binary = os.path.realpath(os.path.join(self.run, 'vireloft'))
        pids = []
        for name in os.listdir('/proc'):
            if not name.isdigit():
                continue
            try:
                if os.path.realpath('/proc/%s/exe' % name) == binary:
                    pids.append(int(name))
            except OSError:
                pass
        return pids

    def held_heap(self, sites):
        """What the service holds after one cycle, by allocation site (see
        the usage text)."""
        if shutil.which('heaptrack') is None or shutil.which('heaptrack_print') is None:
            self.failures.append('heaptrack is not installed')
            return
        self.write_config()
        self.start_service(['heaptrack', '-o', self.path('heap')])
        wrapper = self.service
        bound = min(3600, 300 + self.feeds * 0.05)
        wait_for('the published page', lambda: os.path.exists(self.page()), bound, 0.01)
        if self.all_stories:
            wait_for('the page of every story', lambda: os.path.exists(self.every_page()), bound, 0.01)
        time.sleep(3)  # the publish's after-work, as the scale part waits
        pids = self.service_pids()
        if len(pids) != 1:
            self.failures.append('%d processes run the service under heaptrack' % len(pids))
            wrapper.kill()
            return
        with open('/proc/%d/status' % pids[0]) as f:
            rss = next((int(line.split()[1]) for line in f if line.startswith('VmRSS:')), 0)
        os.kill(pids[0], signal.SIGKILL)
        wrapper.wait(300)  # heaptrack ends its file
        files = [name for name in os.listdir(self.work) if name.startswith('heap.')]
        if not files:
            self.failures.append('heaptrack wrote no data file')
            return
        printed = subprocess.run(['heaptrack_print', '-f', self.path(files[0]), '--print-leaks', '1',
                                  '--print-peaks', '0', '--print-allocators', '0', '--print-temporary', '0',
                                  '-n', str(max(sites, 1))],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        units = {'': 1, 'K': 1e3, 'M': 1e6, 'G': 1e9}
        held = re.search(r'total memory leaked: ([\d.]+)([KMG]?)', printed)
        held_bytes = float(held.group(1)) * units[held.group(2)] if held else 0
        self.report('RSS a feed (heaptrack in it too)', rss * 1024.0 / self.feeds, '', None, 'B', False)
        self.report('heap held after the cycle a feed', held_bytes / self.feeds, '', None, 'B', False)
        # The leak list: a line "<size> leaked over <calls> calls from" and
        # the function that allocated on the next, then its callers.
        lines = printed.splitlines()
        listed = 0
        for i, line in enumerate(lines):
            found = re.match(r'^([\d.]+)([KMG]?)B? leaked over (\d+) calls from$', line)
            if found is None or i + 1 >= len(lines):
                continue
            where = next((lines[j].strip() for j in range(i + 2, min(i + 4, len(lines)))
                          if lines[j].strip().startswith('at ')), '')
            text = '%10.0f B a feed %8s calls  %s %s' % (
                float(found.group(1)) * units[found.group(2)] / self.feeds, found.group(3),
                lines[i + 1].strip()[:100], where)
            self.figures.append(text)
            print(text, flush=True)
            listed += 1
            if listed >= sites:
                break

    def large_feeds(self):
        size = 15 << 20
        head = '<?xml version="1.0" encoding="utf-8"?>\n<rss version="2.0"><channel><title>Large</title>'
        kinds = {'comment': lambda n: (head + '<item><title>Story %d</title><link>http://example.org/%d</link>'
                                       '</item><!--' % (n, n), ' ', '--></channel></rss>\n'),
                 'tiny': lambda n: (head + '<item><title>Story %d</title><link>http://example.org/%d</link>'
                                    '</item>' % (n, n), '<a/>', '</channel></rss>\n')}
        for kind, parts in kinds.items():
            for n in range(8):
                first, unit, last = parts(n)
                count = (size - len(first) - len(last)) // len(unit)
                with open(os.path.join(self.root, 'large-%s-%d.xml' % (kind, n)), 'w') as f:
                    f.write(first + unit * count + last)
            lines = ['[Service]', 'Port=%d' % self.ports['control'], '', '[Administrator]', 'Password=', '',
                     '[Feeds]', 'MaxConnections=%d' % CONNECTIONS, 'Updates=No']
            for n in range(8):
                lines += ['Feed%dName=L%d' % (n, n),
                          'Feed%dURL=http://127.0.0.1:%d/large-%s-%d.xml' % (n, self.ports['nginx'], kind, n)]
            lines += ['', '[Pages]', 'Page0Name=Front', 'Page0Page=www/front.html', 'Page0DaysOld=0', '']
            shutil.rmtree(self.run, ignore_errors=True)
            self.install()
            with open(os.path.join(self.run, 'vireloft.cfg'), 'w') as f:
                f.write('\r\n'.join(lines))
            started = self.start_service()
            wait_listening(self.ports['control'], 60)
            feeds = os.path.join(self.run, 'feeds')
            wait_for('every large feed taken', lambda: os.path.isdir(feeds) and len(
                [n for n in os.listdir(feeds) if n.endswith('.xml')]) == 8, 300, 0.01)
            wait_for('the published page', lambda: os.path.exists(self.page()), 300, 0.01)
            ours = time.time() - started
            time.sleep(3)  # the last parses end and the page follows them
            self.report('8 x 15 MiB %s feeds: peak RSS' % kind, self.status_kb('VmHWM') / 1024.0, '', None,
                        'MB', False)
            self.report('8 x 15 MiB %s feeds: every feed taken' % kind, ours, '', None, 's', False)
            self.stop_service()

    def idle(self, seconds):
        time.sleep(5)  # the publish and its after-work settle
        before = cpu_seconds(self.service.pid)
        time.sleep(seconds)
        used = (cpu_seconds(self.service.pid) - before) * 60.0 / seconds
        self.report('idle CPU per minute', used, 'target', 0.1, 's', False)

    def downloads_of(self, uri):
        try:
            with open(self.path('nginx', 'access.log')) as f:
                return [float(line.split()[0]) for line in f if line.split()[2:3] == [uri]]
        except OSError:
            return []

    def due_feed(self):
        # The feed falls due at the next minute boundary at least 40 s away.
        now = time.time()
        boundary = (int(now) // 60 + 1) * 60
        if boundary - now < 40:
            boundary += 60
        local = time.localtime(boundary)
        self.write_config(due_time='%d:%02d' % (local.tm_hour, local.tm_min))
        # Without a cache the feed is fetched at once and next at the boundary.
        shutil.rmtree(os.path.join(self.run, 'feeds'), ignore_errors=True)
        uri = '/f0000.xml'
        before = len(self.downloads_of(uri))
        self.start_service()
        wait_listening(self.ports['control'], 60)
        wait_for('the first download', lambda: len(self.downloads_of(uri)) > before, 60)
        first = len(self.downloads_of(uri))
        while time.time() < boundary + 30 and len(self.downloads_of(uri)) <= first:
            self.timed_get(self.control_url())
            time.sleep(1)
        later = self.downloads_of(uri)[first:]
        # Due once a second more than the interval has passed.
        if not later:
            self.figures.append('due feed: no download within 30 s of its time')
            print(self.figures[-1], flush=True)
        else:
            self.report('due feed start after its time', later[0] - (boundary + 1), 'target', 2.0, 's', False)
        self.stop_service()

    def ftp_upload(self):
        self.write_config(ftp=True)
        shutil.rmtree(os.path.join(self.run, 'www'), ignore_errors=True)
        shutil.rmtree(os.path.join(self.run, 'feeds'), ignore_errors=True)
        self.start_service()
        html = self.page()
        xml = os.path.join(self.run, 'www', 'front.xml')
        wait_for('the page', lambda: os.path.exists(html) and os.path.exists(xml), 300)
        written = min(os.stat(html).st_mtime, os.stat(xml).st_mtime)

        def complete(local, name):
            uploaded = self.path('ftp', name)
            return os.path.exists(uploaded) and os.path.getsize(uploaded) == os.path.getsize(local)
        wait_for('the upload', lambda: complete(html, 'front.html') and complete(xml, 'front.xml'), 120)
        done = max(os.stat(self.path('ftp', name)).st_mtime for name in ('front.html', 'front.xml'))
        self.report('page FTP upload (two files)', done - written, 'target', 0.5, 's', False)
        self.stop_service()

    def mail(self):
        # The relay alone: no feeds, so that no cycle runs beside it.
        sink = self.start_sink(self.ports['sink'])
        sink2 = self.start_sink(self.ports['sink2'])
        self.write_config(feeds=0)
        queue = os.path.join(self.run, 'emailqueue')
        for name in ('emailqueue', 'emailout', 'emailretry', 'emailerror', 'emailsent'):
            shutil.rmtree(os.path.join(self.run, name), ignore_errors=True)
        self.start_service()
        wait_listening(self.ports['control'], 60)
        wait_for('the queue folder', lambda: os.path.isdir(queue), 30)
        time.sleep(2)  # the start-up's work settles
        line = b'The quick brown fox jumps over the lazy dog, again and again and again.\r\n'
        body = (line * (MAIL_BYTES // len(line) + 1))[:MAIL_BYTES - 2] + b'\r\n'
        files = [spool_file('bench%04d' % i, i, body) for i in range(MAIL_COUNT)]
        first = None
        for i, data in enumerate(files):
            # written aside under a hidden name, renamed in whole
            temp = os.path.join(queue, '.bench-%d.tmp' % i)
            with open(temp, 'wb') as f:
                f.write(data)
            os.rename(temp, os.path.join(queue, 'Queue store_bench%04d.qvtl' % i))
            if first is None:
                first = time.perf_counter()
        done = sink.wait(MAIL_COUNT, 300)
        if done is None:
            self.failures.append('the relay delivered %d of %d messages within 300 s' %
                                 (sink.messages, MAIL_COUNT))
            self.stop_service()
            return
        ours = MAIL_COUNT / (done - first)
        began = time.perf_counter()
        subprocess.run(['/usr/sbin/smtp-source', '-s', '4', '-m', str(MAIL_COUNT), '-l', str(MAIL_BYTES),
                        '127.0.0.1:%d' % self.ports['sink2']], check=True, stdout=subprocess.DEVNULL)
        peer_done = sink2.wait(MAIL_COUNT, 60)
        peer = MAIL_COUNT / ((peer_done or time.perf_counter()) - began)
        self.report('relay %d x %d KB into smtp-sink' % (MAIL_COUNT, MAIL_BYTES // 1024), ours,
                    'smtp-source -s 4', peer, 'msg/s', True)
        self.stop_service()
    def dns(self):
        exe = os.path.join(self.build, 'bench', 'dns_bench')
        if not os.access(exe, os.X_OK) or shutil.which('dnsperf') is None:
            self.figures.append('DNS: skipped (no bench/dns_bench in the build tree, or no dnsperf)')
            print(self.figures[-1], flush=True)
            return
        port = free_port()
        self.spawn(['/usr/sbin/dnsmasq', '-k', '-p', str(port), '--listen-address=127.0.0.1', '--bind-interfaces',
                    '--no-resolv', '--no-hosts', '--cache-size=0', '--address=/bench.test/127.0.0.1',
                    '--dns-forward-max=1000', '--pid-file=', '-C', '/dev/null'],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(port)
        names = self.path('dns-names.txt')
        with open(names, 'w') as f:
            for i in range(DNS_NAMES):
                f.write('p%d.bench.test A\n' % i)
        out = subprocess.run(['dnsperf', '-s', '127.0.0.1', '-p', str(port), '-d', names, '-n', '1',
                              '-q', str(DNS_OUTSTANDING), '-c', '1'], capture_output=True, text=True).stdout
        m = re.search(r'Queries per second:\s*([\d.]+)', out)
        peer = float(m.group(1)) if m else None
        env = dict(os.environ, VIRELOFT_DNS_PORT=str(port))
        result = subprocess.run([exe, '--benchmark_filter=^UncachedLookupA/%d/' % DNS_NAMES,
                                 '--benchmark_format=json', '--benchmark_repetitions=5'],
                                capture_output=True, text=True, env=env)
        ours = None
        try:
            rates = [b['items_per_second'] for b in json.loads(result.stdout)['benchmarks']
                     if b.get('run_type') == 'iteration' and 'items_per_second' in b]
            ours = statistics.median(rates) if rates else None
        except ValueError:
            pass
        self.report('uncached DNS A lookups (library)', ours, 'dnsperf -q %d' % DNS_OUTSTANDING, peer, 'q/s', True)

    # --- scale: the cycle, memory, idle, unchanged cycle, control and stop at N feeds ---
    def curl_fetch(self, validators=None, folder=None):
        """curl --parallel over every feed URL: its time and the answers'
        (status, ETag, Last-Modified) by URL. With validators (the answers of
        an earlier fetch) each request is conditional on them. With folder,
        each feed is written to a file of its own there (made empty first,
        removed after the timing); to /dev/null otherwise."""
        urls = self.path('urls-scale.txt')
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            os.sync()
        write_out = '%{url_effective}\\t%{http_code}\\t%header{etag}\\t%header{last-modified}\\n'
        with open(urls, 'w') as f:
            if validators is None:
                f.write('write-out = "%s"\n' % write_out)
            for i in range(self.feeds):
                url = 'http://127.0.0.1:%d/f%04d.xml' % (self.ports['nginx'], i)
                if validators is None:
                    output = os.path.join(folder, 'f%04d.xml' % i) if folder is not None else '/dev/null'
                    f.write('url = "%s"\noutput = "%s"\n' % (url, output))
                    continue
                # One operation a URL, for its own headers; a "next" after
                # the last would be an operation without a URL, an error.
                f.write('next\n' if i else '')
                f.write('url = "%s"\noutput = "/dev/null"\nwrite-out = "%s"\n' % (url, write_out))
                _, etag, modified = validators.get(url, ('', '', ''))
                if etag:
                    f.write('header = "If-None-Match: %s"\n' % etag.replace('"', '\\"'))
                if modified:
                    f.write('header = "If-Modified-Since: %s"\n' % modified)
        began = time.perf_counter()
        result = subprocess.run(['curl', '-s', '--parallel', '--parallel-max', str(CONNECTIONS), '-K', urls],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        elapsed = time.perf_counter() - began
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)
        answers = {}
        for line in result.stdout.splitlines():
            fields = line.split('\t')
            if len(fields) == 4:
                answers[fields[0]] = (fields[1], fields[2], fields[3])
        return elapsed, answers

    def warm_served_files(self):
        """Reads every file nginx serves into memory. A machine may page out
        file data left unread for a minute (proactive reclaim); nginx would
        then read the feeds from disk for the service's cycle and from
        memory for curl's fetch right after it."""
        for name in os.listdir(self.root):
            with open(os.path.join(self.root, name), 'rb') as f:
                while f.read(1 << 20):
                    pass

    def fresh_run(self):
        """A fresh installation whose feeds all fall due again at one minute
        boundary: the boundary, and nginx's log read from now on."""
        shutil.rmtree(self.run, ignore_errors=True)
        self.install()
        # Every run starts on a settled file system: the deletion of the last
        # run's tens of thousands of files (and the feeds nginx serves, before
        # the first) would otherwise be committed by this run's first sync.
        os.sync()
        self.warm_served_files()
        self.ports['control'] = free_port()
        # Far enough out for the first cycle and curl's fetch to end before it.
        boundary = (int(time.time() + 30 + self.feeds * 0.002) // 60 + 1) * 60
        local = time.localtime(boundary)
        self.write_config(every_feed_time='%d:%02d' % (local.tm_hour, local.tm_min))
        return boundary, AccessLog(self.path('nginx', 'access.log'))

    def scale_run(self, number, idle_seconds):
        boundary, log = self.fresh_run()
        prober = StatusProber(self.ports['control'])
        prober.start()
        run = {}
        try:
            started = self.start_service()
            bound = min(3600, 300 + self.feeds * 0.05)
            wait_for('the published page', lambda: os.path.exists(self.page()), bound, 0.001)
            published = time.time()
            run['cycle'] = published - started
            if self.all_stories:
                every = self.every_page()
                wait_for('the page of every story', lambda: os.path.exists(every), bound, 0.001)
                run['all'] = time.time() - started
                run['all bytes'] = os.path.getsize(every)
            time.sleep(3)  # the publish's after-work (seen-URL caches, stream emptied)
            run['cpu'] = cpu_seconds(self.service.pid)
        finally:
            prober.stop()
        cycle_requests = [entry for entry in log.read() if is_feed_uri(entry[2])]
        first = [t for t, _, _ in cycle_requests]
        asked, answered = (min(first), max(first)) if first else (published, published)
        # The publish runs to 3 s after the last page (the page of every
        # story, with --all-stories).
        last_page = started + run['all'] if 'all' in run else published
        phases = {'start': (started, asked), 'cycle': (asked, answered), 'publish': (answered, last_page + 3)}
        run['phases'] = (asked - started, answered - asked, published - answered)
        run['status'] = {name: prober.latencies(*span) for name, span in phases.items()}
        run['status failures'] = prober.failures
        run['rss'], run['peak'] = self.status_kb('VmRSS'), self.status_kb('VmHWM')
        run['curl'], validators = self.curl_fetch()
        run['curl files'], _ = self.curl_fetch(folder=self.path('curl-files'))
        log.read()  # curl's requests
        if time.time() >= boundary:
            # Feeds asked before the boundary are asked again now: that
            # ends before the idle minute starts, and is no unchanged cycle.
            self.unchanged_cycle(log, boundary, cycle_requests)
            run['unchanged'] = None
            run['note'] = 'the first cycle and curl ended after the due time; no unchanged cycle'
        else:
            run.update(self.unchanged_cycle(log, boundary))
            run['curl conditional'], answers = self.curl_fetch(validators)
            run['curl 304'] = sum(1 for code, _, _ in answers.values() if code == '304')
            log.read()
        time.sleep(5)  # the cycle's after-work settles
        before = cpu_seconds(self.service.pid)
        time.sleep(idle_seconds)
        run['idle'] = (cpu_seconds(self.service.pid) - before) * 60.0 / idle_seconds
        run['stop'] = self.timed_stop()
        self.print_scale_run(number, run)
        return run

    def republish_run(self, number):
        """One run of the republish part (see the usage): the start to the
        page of every story, and the last feed's answer of the second cycle,
        in which one feed changed, to that page written again."""
        boundary, log = self.fresh_run()
        every = self.every_page()
        bound = min(3600, 300 + self.feeds * 0.05)
        started = self.start_service()
        wait_for('the page of every story', lambda: os.path.exists(every), bound, 0.001)
        first = time.time() - started
        written = os.stat(every).st_mtime
        served = os.path.join(self.root, 'f0000.xml')
        with open(served, 'w') as f:
            f.write(story_feed_text(0, FEED_BYTES, self.stories, self.rewritten, changed=True))
        log.read()
        time.sleep(max(0.0, boundary - time.time()))
        wait_for('the page of every story written again', lambda: os.stat(every).st_mtime != written,
                 bound, 0.001)
        again = os.stat(every).st_mtime
        answers = [t for t, _, uri in log.read() if is_feed_uri(uri) and t >= boundary]
        self.stop_service()
        with open(served, 'w') as f:
            f.write(story_feed_text(0, FEED_BYTES, self.stories, self.rewritten))
        if len(answers) < self.feeds:
            self.failures.append('run %d: %d of %d feeds asked again' % (number, len(answers), self.feeds))
            return None
        run = {'first': first, 'again': again - max(answers)}
        print('run %d: page of every story %.3f s after the start; written again %.3f s after the last '
              'feed\'s answer of the second cycle' % (number, run['first'], run['again']), flush=True)
        return run

    def republish(self, runs):
        rows = [row for row in (self.republish_run(n + 1) for n in range(runs)) if row is not None]
        if rows:
            text = ('republish of the page of every story (%d stories, markup the sanitiser parses): first '
                    '%.2f / %.2f / %.2f s after the start, again %.3f / %.3f / %.3f s after the last answer '
                    '(min/median/max)' % (
                        self.feeds * self.stories,
                        *(f([r['first'] for r in rows]) for f in (min, statistics.median, max)),
                        *(f([r['again'] for r in rows]) for f in (min, statistics.median, max))))
            print(text, flush=True)
            self.figures.append(text)

    def thread_cpu_seconds(self, pid):
        with open('/proc/%d/task/%d/stat' % (pid, pid)) as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')

    def restart_run(self, number):
        """One run of the restart part (see the usage)."""
        self.fresh_run()
        bound = min(3600, 300 + self.feeds * 0.05)
        self.start_service()
        wait_for('the published page', lambda: os.path.exists(self.page()), bound, 0.001)
        time.sleep(3)  # the publish's after-work
        self.stop_service()
        written = os.stat(self.page()).st_mtime
        log = AccessLog(self.path('nginx', 'access.log'))
        prober = StatusProber(self.ports['control'])
        prober.start()
        try:
            started = self.start_service()
            pid = self.service.pid
            profile = os.environ.get('BENCH_RESTART_PERF')
            if profile:
                # perf record of the restarted process, as BENCH_RESTART_PERF.
                recorder = self.spawn(['perf', 'record', '-F', '999', '-g', '-p', str(pid), '-o', profile],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Busy until its main thread used under 5% of a core over a
            # second (after at least 2 s; the prober's requests cost about
            # 1%): the threads' own after-work may go on.
            samples = [(time.time(), self.thread_cpu_seconds(pid))]
            busy = None
            while time.time() - started < bound:
                time.sleep(0.1)
                samples.append((time.time(), self.thread_cpu_seconds(pid)))
                window = [sample for sample in samples if sample[0] >= samples[-1][0] - 1.0]
                if (samples[-1][0] - started >= 2.0 and samples[-1][0] - window[0][0] >= 0.9 and
                        samples[-1][1] - window[0][1] <= 0.05):
                    busy = window[0][0] - started
                    break
            busy = busy if busy is not None else time.time() - started
            run = {'busy': busy, 'cpu': cpu_seconds(pid), 'main': self.thread_cpu_seconds(pid)}
            if profile:
                recorder.send_signal(signal.SIGINT)
                recorder.wait(60)
        finally:
            prober.stop()
        answered = [sent + latency for sent, latency in prober.samples if sent >= started]
        run['first answer'] = (min(answered) - started) if answered else None
        latencies = prober.latencies(started, started + busy + 1)
        run['worst'] = latencies[-1] if latencies else None
        run['requests'] = sum(1 for _, _, uri in log.read() if is_feed_uri(uri))
        run['rewritten'] = os.stat(self.page()).st_mtime != written
        run['rss'] = self.status_kb('VmRSS')
        time.sleep(3)
        run['rss later'] = self.status_kb('VmRSS')
        self.stop_service()
        print('run %d: warm restart busy %.2f s, main thread CPU %.2f s, process CPU %.2f s, first GETSTATUS '
              'answered %s after the start, worst GETSTATUS %s, %d feed requests, page %s, RSS %.1f MB (%.1f MB 3 s '
              'later)' % (
                  number, run['busy'], run['main'], run['cpu'],
                  '%.0f ms' % (run['first answer'] * 1000) if run['first answer'] is not None else '-',
                  '%.0f ms' % (run['worst'] * 1000) if run['worst'] is not None else '-',
                  run['requests'], 'written again' if run['rewritten'] else 'kept', run['rss'] / 1024.0,
                  run['rss later'] / 1024.0),
              flush=True)
        return run

    def start_run(self, number):
        """One start of a fresh installation (as a scale run's) to the end of
        the first feed request nginx logs: its time, and the service's
        resident size and minor page faults then. The service is killed
        after it."""
        _, log = self.fresh_run()
        started = self.start_service()
        asked = None
        deadline = time.time() + 60 + self.feeds * 0.01
        while asked is None and time.time() < deadline and self.service.poll() is None:
            asked = next((t for t, _, uri in log.read() if is_feed_uri(uri)), None)
            if asked is None:
                time.sleep(0.001)
        run = None
        if asked is not None and self.service.poll() is None:
            with open('/proc/%d/stat' % self.service.pid) as f:
                faults = int(f.read().rsplit(')', 1)[1].split()[7])
            run = {'first': asked - started, 'rss': self.status_kb('VmRSS') / 1024.0, 'faults': faults}
        self.service.kill()
        self.service.wait()
        if run is None:
            self.failures.append('start run %d: no feed request came' % number)
            return None
        text = 'run %d%s: first request %.3f s after the start, RSS %.1f MB and %d minor faults then' % (
            number, ' ' + self.labels[self.build] if len(self.builds) > 1 else '', run['first'], run['rss'],
            run['faults'])
        print(text, flush=True)
        return run

    def start(self, runs):
        """runs of the start part for each build, interleaved as the scale
        part's."""
        rows = {build: [] for build in self.builds}
        for n in range(runs):
            order = self.builds if n % 2 == 0 else self.builds[::-1]
            for build in order:
                self.build = build
                run = self.start_run(n + 1)
                if run is not None:
                    rows[build].append(run)
        self.build = self.builds[0]
        summaries = [{'spans': {'start to the first request': ([r['first'] for r in rows[build]], 's'),
                                'RSS at the first request': ([r['rss'] for r in rows[build]], 'MB'),
                                'minor faults to the first request': ([r['faults'] / 1000.0 for r in rows[build]],
                                                                      'thousand')}}
                     for build in self.builds]
        if len(self.builds) > 1:
            self.print_side_by_side(summaries)
            return
        for name, (values, unit) in summaries[0]['spans'].items():
            if values:
                text = '%s: %.4g %s (%.4g-%.4g) over %d runs of %d feeds' % (
                    name, statistics.median(values), unit, min(values), max(values), len(values), self.feeds)
                print(text, flush=True)
                self.figures.append(text)

    def restart(self, runs):
        rows = [self.restart_run(n + 1) for n in range(runs)]
        def mid(key):
            values = [r[key] for r in rows if r[key] is not None]
            return statistics.median(values) if values else float('nan')
        text = ('warm restart of %d feeds (%d runs, medians): busy %.2f s, main thread CPU %.2f s, process CPU '
                '%.2f s, worst GETSTATUS %.0f ms' % (self.feeds, len(rows), mid('busy'), mid('main'), mid('cpu'),
                                                   mid('worst') * 1000))
        print(text, flush=True)
        self.figures.append(text)

    def unchanged_cycle(self, log, boundary, earlier=()):
        """Every feed asked again once due (in a second after the boundary),
        with the caches of the first cycle: the time from the first feed's
        answer to the last's, how long after the boundary's next second the
        first came, the answers' statuses and whether the page was written
        again.
        Requests of the service already read from the log (earlier) count
        where they came after the boundary."""
        due = boundary + 1
        page_before = os.stat(self.page()).st_mtime
        time.sleep(max(0.0, due - time.time()))
        seen = {uri: (t, status) for t, status, uri in earlier if t >= boundary}
        deadline = time.time() + max(300, self.feeds * 0.05)
        while len(seen) < self.feeds and time.time() < deadline:
            for t, status, uri in log.read():
                if is_feed_uri(uri) and t >= boundary and uri not in seen:
                    seen[uri] = (t, status)
            time.sleep(0.01)
        result = {'asked': len(seen), 'service 304': sum(1 for _, status in seen.values() if status == '304')}
        complete = len(seen) == self.feeds
        first = min(t for t, _ in seen.values()) if seen else due
        result['unchanged'] = max(t for t, _ in seen.values()) - first if complete else None
        result['lag'] = first - due
        time.sleep(2)
        result['page rewritten'] = os.path.exists(self.page()) and os.stat(self.page()).st_mtime != page_before
        return result

    def timed_stop(self):
        began = time.perf_counter()
        self.service.send_signal(signal.SIGTERM)
        try:
            code = self.service.wait(600)
        except subprocess.TimeoutExpired:
            self.service.kill()
            self.failures.append('the service did not stop within 600 s')
            return None
        if code != 0:
            self.failures.append('the service exited with status %d' % code)
        return time.perf_counter() - began

    def print_scale_run(self, number, run):
        def worst(name):
            values = run['status'][name]
            return '%.0f/%.0f ms (%d)' % (values[-1] * 1000, percentile(values, 0.99) * 1000,
                                          len(values)) if values else '-'
        text = ('run %d%s: cycle %.3f s (%.2f s to the first request, %.2f s of requests, %.2f s to the page), '
                'curl %.3f s (writing files %.3f s), CPU %.2f s to 3 s after the page, peak RSS %.1f MB, '
                'RSS after %.1f MB, idle CPU %.3f s a minute'
                % ((number, ' ' + self.labels[self.build] if len(self.builds) > 1 else '', run['cycle']) +
                   run['phases'] + (run['curl'], run['curl files'], run['cpu'], run['peak'] / 1024.0,
                                    run['rss'] / 1024.0, run['idle'])))
        if run.get('unchanged') is not None:
            text += (', unchanged cycle %.3f s (%d of %d answered 304, page %s, first request %.3f s after '
                     'the boundary\'s next second) vs curl conditional %.3f s (%d answered 304)'
                     % (run['unchanged'], run['service 304'], run['asked'],
                        'rewritten' if run['page rewritten'] else 'kept', run['lag'],
                        run['curl conditional'], run['curl 304']))
        elif 'asked' in run:
            text += ', unchanged cycle: %d of %d feeds asked' % (run['asked'], self.feeds)
        else:
            text += ', ' + run['note']
        text += ', GETSTATUS max/p99 (requests) start %s, cycle %s, publish %s' % (
            worst('start'), worst('cycle'), worst('publish'))
        if run['status failures']:
            text += ' (%d failed)' % run['status failures']
        if 'all' in run:
            text += ', page of every story %.3f s (%.1f MB, %.2f x the default page)' % (
                run['all'], run['all bytes'] / 1e6, run['all'] / run['cycle'])
        text += ', stop %s' % ('%.2f s' % run['stop'] if run['stop'] is not None else 'over 600 s')
        self.figures.append(text)
        print(text, flush=True)

    def scale(self, runs, idle_seconds):
        """runs of the scale part for each build; with a second build (the
        builds' list, self.builds) their runs alternate, the first build first
        in odd rounds and second in even ones, so that the machine's drift
        over the bench falls on both alike."""
        rows = {build: [] for build in self.builds}
        for n in range(runs):
            order = self.builds if n % 2 == 0 else self.builds[::-1]
            for build in order:
                self.build = build
                rows[build].append(self.scale_run(n + 1, idle_seconds))
        self.build = self.builds[0]
        summaries = [self.scale_summary(rows[build]) for build in self.builds]
        print('%d runs of %d feeds%s (medians where one figure stands for the runs)' % (
            runs, self.feeds, ' for each build, interleaved' if len(self.builds) > 1 else ''))
        cells = ['feeds', 'cycle min/median/max', 'curl median', 'ratio', 'peak RSS', 'RSS after', 'KB a feed',
                 'idle CPU a minute', 'unchanged cycle vs curl conditional', 'worst GETSTATUS start/cycle/publish',
                 'stop']
        if len(self.builds) > 1:
            cells.insert(0, 'build')
        header = '| ' + ' | '.join(cells) + ' |'
        print(header)
        print('|' + '---|' * len(cells))
        self.figures.append(header)
        for build, summary in zip(self.builds, summaries):
            row = '| ' + ' | '.join(([self.labels[build]] if len(self.builds) > 1 else []) +
                                    summary['cells']) + ' |'
            print(row, flush=True)
            self.figures.append(row)
        for build, summary in zip(self.builds, summaries):
            if summary['every']:
                every = summary['every']
                text = ('%spage of every story: %.2f / %.2f / %.2f s (min/median/max), %.2f x the default page '
                        '(median of the runs\' ratios)' % (
                            self.labels[build] + ': ' if len(self.builds) > 1 else '', min(every),
                            statistics.median(every), max(every), summary['every ratio']))
                print(text, flush=True)
                self.figures.append(text)
        if len(self.builds) > 1:
            self.print_side_by_side(summaries)

    def scale_summary(self, rows):
        """The figures of one build's scale runs: the table's cells, and by
        name the medians (and spans) that the side-by-side list compares."""
        median = statistics.median
        cycles = [r['cycle'] for r in rows]
        curl = median([r['curl'] for r in rows])
        rss = median([r['rss'] for r in rows])
        idle = [r['idle'] for r in rows]
        unchanged = [r['unchanged'] for r in rows if r.get('unchanged') is not None]
        conditional = [r['curl conditional'] for r in rows if r.get('unchanged') is not None]
        stops = [r['stop'] for r in rows if r['stop'] is not None]

        def status(name):
            values = sorted(v for r in rows for v in r['status'][name])
            return (values[-1] * 1000, percentile(values, 0.99) * 1000) if values else (None, None)
        worst = {name: status(name) for name in ('start', 'cycle', 'publish')}

        def ms(value):
            return '-' if value is None else '%.0f' % value
        cells = [
            '{:,}'.format(self.feeds),
            '%.2f / %.2f / %.2f s' % (min(cycles), median(cycles), max(cycles)),
            '%.2f s' % curl,
            '%.2f' % (median(cycles) / curl),
            '%.0f MB' % (median([r['peak'] for r in rows]) / 1024.0),
            '%.0f MB' % (rss / 1024.0),
            '%.1f KB' % (rss / self.feeds),
            '%.2f-%.2f s' % (min(idle), max(idle)),
            ('%.2f s vs %.2f s (%.1f x)' % (median(unchanged), median(conditional),
                                            median(unchanged) / median(conditional))) if unchanged else '-',
            'max %s / p99 %s ms' % ('/'.join(ms(w[0]) for w in worst.values()),
                                    '/'.join(ms(w[1]) for w in worst.values())),
            ('%.2f s (max %.2f)' % (median(stops), max(stops))) if stops else '-']
        every = [r['all'] for r in rows if 'all' in r]
        spans = {
            'cycle': (cycles, 's'),
            'curl': ([r['curl'] for r in rows], 's'),
            'cycle / curl': ([r['cycle'] / r['curl'] for r in rows], 'x'),
            'curl writing each feed to a file': ([r['curl files'] for r in rows], 's'),
            'cycle / curl writing files': ([r['cycle'] / r['curl files'] for r in rows], 'x'),
            'start to the first request': ([r['phases'][0] for r in rows], 's'),
            'first to last answer': ([r['phases'][1] for r in rows], 's'),
            'last answer to the page': ([r['phases'][2] for r in rows], 's'),
            'CPU to 3 s after the page': ([r['cpu'] for r in rows], 's'),
            'peak RSS': ([r['peak'] / 1024.0 for r in rows], 'MB'),
            'RSS after the cycle': ([r['rss'] / 1024.0 for r in rows], 'MB'),
            'unchanged cycle': (unchanged, 's'),
            'idle CPU a minute': (idle, 's'),
            'stop': (stops, 's'),
            'page of every story': (every, 's'),
        }
        for name in ('start', 'cycle', 'publish'):
            spans['worst GETSTATUS during the %s' % name] = (
                [w for w in [worst[name][0]] if w is not None], 'ms')
        return {'cells': cells, 'spans': spans, 'every': every,
                'every ratio': median([r['all'] / r['cycle'] for r in rows]) if every else None}

    def print_side_by_side(self, summaries):
        """Each figure of the two builds on one line: median (min-max) of
        each, and the first build's median over the second's."""
        legend = 'side by side: A = %s, B = %s' % tuple(self.labels[build] for build in self.builds)
        header = '%-36s %-30s %-30s %s' % ('figure (median, min-max)', 'A', 'B', 'A / B')
        for text in (legend, header):
            print(text)
            self.figures.append(text)
        for name, (values, unit) in summaries[0]['spans'].items():
            others = summaries[1]['spans'][name][0]
            if not values and not others:
                continue

            def cell(v):
                if not v:
                    return '-'
                if len(v) == 1:
                    return '%.4g %s' % (v[0], unit)
                return '%.4g %s (%.4g-%.4g)' % (statistics.median(v), unit, min(v), max(v))
            ratio = ('%.2f' % (statistics.median(values) / statistics.median(others))
                     if values and others and statistics.median(others) else '-')
            text = '%-36s %-30s %-30s %s' % (name, cell(values), cell(others), ratio)
            print(text, flush=True)
            self.figures.append(text)

    def close(self):
        self.stop_service()
        self.stop_children()


def main():
    args = sys.argv[1:]
    short = '--short' in args
    keep = '--keep' in args
    feeds = 20 if short else 1000
    if '--feeds' in args:
        feeds = int(args[args.index('--feeds') + 1])
    only = args[args.index('--only') + 1] if '--only' in args else None
    runs = int(args[args.index('--runs') + 1]) if '--runs' in args else 5
    idle_seconds = float(args[args.index('--idle-seconds') + 1]) if '--idle-seconds' in args else 60.0
    stories = int(args[args.index('--stories') + 1]) if '--stories' in args else SCALE_STORIES
    sites = int(args[args.index('--sites') + 1]) if '--sites' in args else 12
    against = args[args.index('--against') + 1] if '--against' in args else None
    values = {args[i + 1] for i, a in enumerate(args[:-1])
              if a in ('--feeds', '--only', '--runs', '--idle-seconds', '--stories', '--sites', '--against',
                       '--log-max-size', '--log-history')}
    builds = [a for a in args if not a.startswith('--') and a not in values]
    if '--help' in args or len(builds) != 1:
        print(__doc__.strip())
        return 0 if '--help' in args else 2
    if against is not None:
        # The comparison is the scale part's (the part run by default) or
        # the start part's.
        only = only or 'scale'
        if only not in ('scale', 'start') or short:
            sys.stderr.write('--against compares the scale or start part (--only scale, --only start), '
                             'without --short\n')
            return 2
        if not os.path.isdir(against) or os.path.abspath(against) == os.path.abspath(builds[0]):
            sys.stderr.write('--against takes a second build folder\n')
            return 2
        against = os.path.abspath(against)
    if feeds < 1 or runs < 1 or idle_seconds <= 0 or stories < 1 or sites < 1:
        sys.stderr.write('--feeds, --runs, --stories and --sites take a count of at least 1, --idle-seconds a '
                         'positive time\n')
        return 2
    build = os.path.abspath(builds[0])
    # The scale part's feeds have few long stories; the others keep theirs.
    bench = Bench(build, feeds, short,
                  stories if only in ('scale', 'start', 'heap', 'republish', 'restart') else None, against)
    bench.all_stories = '--all-stories' in args or only == 'republish'
    if '--log-max-size' in args:
        bench.log_max_size = int(args[args.index('--log-max-size') + 1])
        if '--log-history' in args:
            bench.log_history = int(args[args.index('--log-history') + 1])
    bench.rewritten = only == 'republish'
    ok = False

    def part(name):
        return only in (None, name) and (not short or name in ('cycle', 'control'))

    try:
        bench.install()
        if only not in ('mail', 'dns'):
            bench.start_nginx()
        if only in (None, 'cycle', 'memory', 'control', 'idle'):
            bench.write_config()
            bench.cycle(120 if short else 900)
            if part('control'):
                bench.control_requests(5 if short else 20)
                if not short:
                    bench.control_load()
            if part('idle'):
                bench.idle(60)
            bench.stop_service()
        if part('due'):
            bench.due_feed()
        if part('ftp'):
            bench.start_ftp()
            bench.ftp_upload()
        if part('mail'):
            bench.mail()
        if part('dns'):
            bench.dns()
        if only == 'large':
            bench.large_feeds()
        if only == 'scale':
            bench.scale(runs, idle_seconds)
        if only == 'start':
            bench.start(runs)
        if only == 'heap':
            bench.held_heap(sites)
        if only == 'republish':
            bench.republish(runs)
        if only == 'restart':
            bench.restart(runs)
        ok = not bench.failures
        return 0 if ok else 1
    finally:
        bench.close()
        for failure in bench.failures:
            sys.stderr.write('FAILED: %s\n' % failure)
        if not ok or keep:
            sys.stderr.write('--- service output ---\n%s\n' % open(bench.path('service.out')).read()[-3000:]
                             if os.path.exists(bench.path('service.out')) else '')
            sys.stderr.write('working folder kept: %s\n' % bench.work)
        else:
            shutil.rmtree(bench.work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
