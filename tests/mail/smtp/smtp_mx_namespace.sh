#!/bin/sh
# Runs the MX tests of the SMTP session inside a network namespace of their
# own: loopback up, with 192.0.2.25-27 on it. Where namespaces cannot be
# made, the test is skipped and says why.
tests="$1"
if ! unshare -n true 2>/dev/null; then
  echo "skipped: network namespaces are not allowed here (unshare -n failed)"
  exit 0
fi
exec unshare -n sh -c '
  ip link set lo up &&
  ip addr add 192.0.2.25/32 dev lo &&
  ip addr add 192.0.2.26/32 dev lo &&
  ip addr add 192.0.2.27/32 dev lo || exit 1
  VIRELOFT_SMTP_NAMESPACE=1 exec "$0" --gtest_filter="SmtpMxNamespace*:SmtpRelayNamespace*"
' "$tests"
