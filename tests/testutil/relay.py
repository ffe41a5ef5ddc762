"""Copying one socket into another, for the proxy test peers."""
import socket


def relay(source, target):
    """Copies until source ends, then shuts target's sending side."""
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        try:
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass
