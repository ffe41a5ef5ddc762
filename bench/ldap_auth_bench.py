"""Simple binds per second with ldap3, each on a new connection, to the
port given (127.0.0.1); prints the rate. Used by ldap_auth_bench.cpp."""
import sys
import time

import ldap3

port = int(sys.argv[1])
count = int(sys.argv[2])
server = ldap3.Server("127.0.0.1", port=port, get_info=ldap3.NONE)
start = time.monotonic()
for _ in range(count):
    connection = ldap3.Connection(server, "cn=Alice Archer,ou=people,dc=example,dc=test", "alice-pw-1")
    if not connection.bind():
        sys.exit("bind failed")
    connection.unbind()
print(count / (time.monotonic() - start))
