#!/bin/sh
# Runs resolver_namespace_check against a real name server:
# in a private network and mount namespace, with loopback up, a resolv.conf
# naming 127.0.0.1 bind-mounted over /etc/resolv.conf and dnsmasq answering
# on 127.0.0.1:53 for the .test domain. Exits 77 (skipped) with a message
# where the namespace cannot be made.
#   resolver_namespace.sh RESOLVER_NAMESPACE_CHECK
set -eu
if [ "${1:-}" != "--inside" ]; then
  tests=$1
  if [ ! -x /usr/sbin/dnsmasq ]; then
    echo "skipped: /usr/sbin/dnsmasq (package dnsmasq-base) is not installed"
    exit 77
  fi
  if ! unshare -nm true 2>/dev/null; then
    echo "skipped: unshare -nm is refused here (needs root or user namespaces)"
    exit 77
  fi
  exec unshare -nm sh "$0" --inside "$tests"
fi

tests=$2
ip link set lo up
dir=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
echo "nameserver 127.0.0.1" > "$dir/resolv.conf"
mount --bind "$dir/resolv.conf" /etc/resolv.conf
/usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
  --listen-address=127.0.0.1 --bind-interfaces --port=53 --pid-file="$dir/dnsmasq.pid" \
  --local=/test/ --address=/ok.test/127.0.0.5 \
  --host-record=two.test,127.0.0.6 --host-record=two.test,127.0.0.7 \
  --host-record=six.test,::5 &
pid=$!
tries=0
until getent hosts ok.test >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ $tries -gt 100 ]; then
    echo "dnsmasq did not answer"
    exit 1
  fi
  sleep 0.1
done
VIRELOFT_NET_NAMESPACE=1 VIRELOFT_DNSMASQ_PID=$pid "$tests" --gtest_filter='ResolverNamespace.*'
