#!/bin/sh
# The control server with an empty administrator password, seen from two
# addresses of one host: inside a private network namespace whose loopback
# interface also carries 10.9.9.1, a request to 127.0.0.1 is answered and the
# same request to 10.9.9.1 gets 401 without reaching the application. Exits
# 77 (skipped) with a message where the namespace cannot be made.
#   control_namespace.sh CONTROL_SERVER_STUB
set -eu
if [ "${1:-}" != "--inside" ]; then
  stub=$1
  if ! unshare -n true 2>/dev/null; then
    if ! unshare -rn true 2>/dev/null; then
      echo "skipped: unshare -n is refused here (needs root or user namespaces)"
      exit 77
    fi
    exec unshare -rn sh "$0" --inside "$stub"
  fi
  exec unshare -n sh "$0" --inside "$stub"
fi

stub=$2
ip link set lo up
ip addr add 10.9.9.1/32 dev lo
dir=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
port=10000
"$stub" "$dir/run" $port "" "" "$dir/actions" &
pid=$!
tries=0
until curl -s -o /dev/null "http://127.0.0.1:$port/"; do
  tries=$((tries + 1))
  if [ $tries -gt 100 ]; then
    echo "the control server did not start"
    exit 1
  fi
  sleep 0.1
done

fail=0
local_reply=$(curl -s --max-time 10 "http://127.0.0.1:$port/service?action=GETSTATUS")
if [ "$local_reply" != "<STATUS>RUNNING</STATUS>" ]; then
  echo "from 127.0.0.1: expected the status, got '$local_reply'"
  fail=1
fi
remote_reply=$(curl -s --max-time 10 -w ' %{http_code}' "http://10.9.9.1:$port/service?action=GETSTATUS")
if [ "$remote_reply" != "Not authorized 401" ]; then
  echo "from 10.9.9.1: expected 'Not authorized 401', got '$remote_reply'"
  fail=1
fi
kill "$pid"
wait "$pid" || { echo "the control server failed"; fail=1; }
pid=
# The probe above had no action; the refused request never reached the application.
actions=$(cat "$dir/actions")
if [ "$actions" != "GETSTATUS" ]; then
  echo "the application received '$actions', expected one GETSTATUS"
  fail=1
fi
exit $fail
