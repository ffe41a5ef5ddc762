#!/bin/sh
# Runs dns_iteration_check in a private network namespace, where the test's
# own name servers may listen on 127.0.0.2, .3 and .4. Exits 77 (skipped)
# with a message where the namespace cannot be made.
#   dns_iteration.sh DNS_ITERATION_CHECK
set -eu
if [ "${1:-}" != "--inside" ]; then
  if ! /usr/bin/python3 -c 'import dnslib' 2>/dev/null; then
    echo "skipped: python3-dnslib is not installed"
    exit 77
  fi
  if ! unshare -n true 2>/dev/null; then
    echo "skipped: unshare -n is refused here (needs root or user namespaces)"
    exit 77
  fi
  exec unshare -n sh "$0" --inside "$1"
fi
ip link set lo up
VIRELOFT_NET_NAMESPACE=1 "$2" --gtest_filter='DnsIteration.*'
