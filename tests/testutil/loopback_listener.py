"""The listening socket of a test peer: 127.0.0.1 on a port of the kernel's
choice, named in the port file (written under a temporary name, then
renamed, so a reader never sees half of it), and the loop that serves it."""
import os
import socket
import threading


def write_port(port_file, port):
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % port)
    os.rename(port_file + ".tmp", port_file)


def listen(port_file, backlog=16, receive_buffer=None, address="127.0.0.1"):
    """receive_buffer (SO_RCVBUF) is set before the bind, so that accepted
    connections inherit that window. address: another loopback address
    (127.0.0.2) stands for a second host."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if receive_buffer is not None:
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    server.bind((address, 0))
    server.listen(backlog)
    write_port(port_file, server.getsockname()[1])
    return server


def serve_forever(server, handle, context=None):
    """Accepts for ever; each connection runs handle(conn, address) on a
    thread of its own (after the TLS handshake with context, when given),
    ends quietly at an OSError and is closed after."""
    def run(conn, address):
        try:
            if context is not None:
                conn = context.wrap_socket(conn, server_side=True)
            handle(conn, address)
        except OSError:
            pass
        finally:
            conn.close()

    while True:
        conn, address = server.accept()
        threading.Thread(target=run, args=(conn, address), daemon=True).start()
