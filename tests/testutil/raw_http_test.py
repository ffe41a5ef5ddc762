#!/usr/bin/python3
"""raw_http's request reader on a socket pair: what the peers built on it
see when a client pipelines, splits, or closes early."""
import os
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import raw_http  # noqa: E402


def read_after(pieces, reader, pending=b''):
    """reader's result on a socket whose peer sends pieces one by one and closes."""
    ours, theirs = socket.socketpair()
    ours.settimeout(10)

    def send():
        for piece in pieces:
            theirs.sendall(piece)
        theirs.close()
    sender = threading.Thread(target=send)
    sender.start()
    try:
        return reader(ours, pending)
    finally:
        sender.join()
        ours.close()


class ReadRequestTest(unittest.TestCase):
    CASES = [
        # (what, pieces sent, pending, expected (head, body, rest) or None)
        ('a request without a body', [b'GET / HTTP/1.1\r\nHost: a\r\n\r\n'], b'',
         (b'GET / HTTP/1.1\r\nHost: a', b'', b'')),
        ('the head and body split anywhere', [b'POST / HTTP/1.1\r\nConte', b'nt-Length: 5\r\n\r', b'\nhe', b'llo'],
         b'', (b'POST / HTTP/1.1\r\nContent-Length: 5', b'hello', b'')),
        ('a pipelined request stays for the next read',
         [b'POST /a HTTP/1.1\r\ncontent-length: 2\r\n\r\nokGET /b HTTP/1.1\r\n\r\n'], b'',
         (b'POST /a HTTP/1.1\r\ncontent-length: 2', b'ok', b'GET /b HTTP/1.1\r\n\r\n')),
        ('the pending bytes of the last read come first', [b'Host: a\r\n\r\n'], b'GET /b HTTP/1.1\r\n',
         (b'GET /b HTTP/1.1\r\nHost: a', b'', b'')),
        ('a close inside the body ends it short', [b'POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc'], b'',
         (b'POST / HTTP/1.1\r\nContent-Length: 10', b'abc', b'')),
        ('a close inside the head', [b'GET / HTTP/1.1\r\nHost'], b'', None),
        ('a close before any byte', [], b'', None),
    ]

    def test_cases(self):
        for what, pieces, pending, expected in self.CASES:
            with self.subTest(what):
                self.assertEqual(read_after(pieces, raw_http.read_request, pending), expected)

    def test_head_leaves_the_body_unread(self):
        self.assertEqual(read_after([b'POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbo'], raw_http.read_head),
                         (b'POST / HTTP/1.1\r\nContent-Length: 4', b'bo'))


if __name__ == '__main__':
    unittest.main()
