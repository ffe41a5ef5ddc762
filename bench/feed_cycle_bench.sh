#!/bin/sh
# One feed cycle of the feeds module against curl over the same local feeds.
# Starts nginx on a free loopback port with COUNT generated feeds of about
# 12 KB (default 1000), fetches them once with curl --parallel-max 8 into
# files, runs feed_cycle_bench (feeds:maxconnections 8) under
# /usr/bin/time -v, and prints both wall times, their ratio and the cycle's
# peak resident memory. Build first with `make bench`.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH=${BENCH:-$ROOT/build/bench/bench/feed_cycle_bench}
COUNT=${1:-1000}
WORK=$(mktemp -d)
NGINX_PID=
cleanup() {
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$WORK/root" "$WORK/tmp" "$WORK/curl"
/usr/bin/python3 - "$WORK/root" "$COUNT" <<'PY'
import sys
folder, count = sys.argv[1], int(sys.argv[2])
for n in range(count):
    head = ('<?xml version="1.0" encoding="utf-8"?>\n<rss version="2.0"><channel><title>Feed %d</title>'
            '<link>http://example.org/</link>\n' % n)
    tail = '</channel></rss>\n'
    items = ''
    i = 0
    while len(head) + len(items) + len(tail) < 12000:
        items += ('<item><title>Feed %d story %d about the news of the day</title>'
                  '<link>http://example.org/%d/%d</link><guid>http://example.org/%d/%d</guid>'
                  '<pubDate>Sat, 12 Dec 2026 %02d:00:00 GMT</pubDate><description>%s</description></item>\n'
                  % (n, i, n, i, n, i, i % 24, ('Text of story %d. ' % i) * 12))
        i += 1
    with open('%s/f%d.xml' % (folder, n), 'w') as f:
        f.write(head + items + tail)
PY
USER_LINE=
[ "$(id -u)" = 0 ] && USER_LINE="user root;"
cat > "$WORK/nginx.conf" <<CONF
$USER_LINE
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/tmp/body; proxy_temp_path $WORK/tmp/proxy;
  fastcgi_temp_path $WORK/tmp/fastcgi; uwsgi_temp_path $WORK/tmp/uwsgi; scgi_temp_path $WORK/tmp/scgi;
  types { application/rss+xml xml; }
  server { listen 127.0.0.1:$PORT; location / { root $WORK/root; } }
}
CONF
/usr/sbin/nginx -p "$WORK" -c "$WORK/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$PORT/f0.xml"; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "nginx did not start" >&2; exit 1; }; sleep 0.1
done

: > "$WORK/curl.conf"
n=0
while [ $n -lt "$COUNT" ]; do
  printf 'url = "http://127.0.0.1:%s/f%d.xml"\noutput = "%s/curl/f%d.xml"\n' "$PORT" $n "$WORK" $n >> "$WORK/curl.conf"
  n=$((n + 1))
done
START=$(date +%s.%N)
curl -s --parallel --parallel-max 8 -H 'Connection: close' -K "$WORK/curl.conf"
END=$(date +%s.%N)
CURL_S=$(echo "$END - $START" | bc -l)

VIRELOFT_FEED_BASE="http://127.0.0.1:$PORT" VIRELOFT_FEED_COUNT=$COUNT \
  /usr/bin/time -v "$BENCH" > "$WORK/bench.out" 2> "$WORK/time.txt"
cat "$WORK/bench.out"
CYCLE_S=$(sed -n 's/.*cycle_s=\([0-9.]*\).*/\1/p' "$WORK/bench.out" | head -n 1)
RSS_KB=$(sed -n 's/.*Maximum resident set size (kbytes): *\([0-9]*\).*/\1/p' "$WORK/time.txt")
echo "feeds: $COUNT; cycle ${CYCLE_S} s; curl ${CURL_S} s; ratio $(echo "$CYCLE_S / $CURL_S" | bc -l | cut -c1-5)"
echo "peak resident memory of the cycle: $RSS_KB KB ($(echo "$RSS_KB / 1024" | bc) MB)"
