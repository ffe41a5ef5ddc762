#!/bin/sh
# "-mxlookup" of the real binary against dnsmasq serving an MX record, in a
# private network and mount namespace whose /etc/resolv.conf names
# 127.0.0.1. Exits 77 (skipped) where the namespaces cannot be made.
#   mxlookup.sh VIRELOFT DESCRIPTOR
set -eu
if [ "${1:-}" != "--inside" ]; then
  if ! unshare -mn true 2>/dev/null; then
    echo "skipped: unshare -mn is refused here"
    exit 77
  fi
  exec unshare -mn sh "$0" --inside "$1" "$2"
fi
binary=$2
descriptor=$3
ip link set lo up
work=$(mktemp -d /tmp/vireloft-mx-XXXXXX)
trap 'kill $dns 2>/dev/null; rm -rf "$work"' EXIT
echo "nameserver 127.0.0.1" > "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
mkdir -p "$work/run/cfgml" "$work/run/logs" "$work/user"
cp "$binary" "$work/run/vireloft"
cp "$descriptor" "$work/run/cfgml/vireloft.cfgml"
dnsmasq -k --port=53 --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts \
  --mx-host=example.test,mail.example.test,10 --host-record=mail.example.test,127.0.0.25 \
  --pid-file="$work/dnsmasq.pid" --log-facility=- 2>"$work/dnsmasq.log" &
dns=$!
sleep 1
cd "$work/user"
"$work/run/vireloft" -mxlookup example.test out.txt
expected=$(printf 'example.test\n\tmail.example.test - 127.0.0.25\n\n')
actual=$(cat out.txt)
if [ "$actual" != "$expected" ]; then
  echo "unexpected report:"; cat out.txt
  exit 1
fi
"$work/run/vireloft" -mxlookup nomx.test > none.txt || true
if [ "$(cat none.txt)" != "$(printf 'nomx.test\nNo results')" ]; then
  echo "unexpected report without records:"; cat none.txt
  exit 1
fi
echo "mxlookup reports match"
