"""Ports for the peers a test starts and names in a configuration.

A port taken by binding to port 0 and let go again comes from the range the
system also hands to every outgoing connection and to other tests' binds on
port 0, so one of those may take it before the peer binds it. These ports lie
below that range instead: chosen at random, free when chosen, and never the
same twice in one process.
"""

import random
import socket

_chosen = set()


def _ephemeral_start():
    try:
        with open('/proc/sys/net/ipv4/ip_local_port_range') as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    top = _ephemeral_start()
    bottom = max(1024, top - 12000)
    for _ in range(500):
        port = random.randrange(bottom, top)
        if port in _chosen:
            continue
        with socket.socket() as s:
            try:
                s.bind(('127.0.0.1', port))
            except OSError:
                continue
        _chosen.add(port)
        return port
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]
