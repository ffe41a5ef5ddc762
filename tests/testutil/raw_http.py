"""HTTP by hand for tests: for the raw-socket test peers, a request read
off the socket, an answer with its length and a log of the requests; for
clients, one exchange on a connection of its own."""
import os
import socket
import threading


def read_head(conn, pending=b""):
    """(head, rest): the head without its closing blank line, and what was
    read past it; None when the peer closed before the head ended."""
    data = pending
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return None
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def content_length(head):
    """The last Content-Length of head, 0 without one."""
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return length


def read_request(conn, pending=b""):
    """(head, body, rest): the body as long as Content-Length says (shorter
    when the peer closed first) and the bytes past it, the start of a
    pipelined request; None when the peer closed before the head ended."""
    request = read_head(conn, pending)
    if request is None:
        return None
    head, body = request
    length = content_length(head)
    while len(body) < length:
        piece = conn.recv(4096)
        if not piece:
            break
        body += piece
    return head, body[:length], body[length:]


def reply(conn, status, headers, body, close=False):
    """Sends status ("200 OK"), the header lines and body with its
    Content-Length (and "Connection: close" with close)."""
    head = b"HTTP/1.1 " + status + b"\r\n" + b"".join(h + b"\r\n" for h in headers)
    ending = b"Connection: close\r\n\r\n" if close else b"\r\n"
    conn.sendall(head + b"Content-Length: %d\r\n" % len(body) + ending + body)


class RequestLog:
    """log_dir/requests.log: each request appended after a line "=====",
    from any thread."""

    def __init__(self, log_dir):
        self.path = os.path.join(log_dir, "requests.log")
        self.lock = threading.Lock()

    def add(self, data):
        with self.lock:
            with open(self.path, "ab") as f:
                f.write(b"=====\n" + data)


def exchange(port, request, timeout=10):
    """All that 127.0.0.1:port answers to request until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return answer
            answer += chunk
