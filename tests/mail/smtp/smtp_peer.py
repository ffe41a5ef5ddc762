"""SMTP peers for the session tests, on 127.0.0.1 only.

  smtp_peer.py aiosmtpd PORTFILE OUTDIR [--auth USER:PASS] [--tls CERT KEY]
                        [--script FILE] [--host HOST] [--port PORT]
                        [--ident TEXT]
      aiosmtpd storing each message as OUTDIR/<n>.json (envelope) and
      OUTDIR/<n>.eml (the bytes); the script (JSON) answers per recipient
      {"rcpt": {"addr": "450 ..."}, "data": {"addr": "554 ..."}}.
  smtp_peer.py raw MODE PORTFILE OUTDIR
      a hand-written server for one misbehaviour (see MODES); every byte it
      receives goes to OUTDIR/received.bin.

The port the server listens on is written to PORTFILE once it listens.
"""
import json
import os
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testutil"))
import loopback_listener  # noqa: E402


def run_aiosmtpd(args):
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult, LoginPassword

    port_file, out_dir = args[0], args[1]
    rest = args[2:]
    auth = None
    tls = None
    script = {}
    host = "127.0.0.1"
    port = 0
    ident = None
    i = 0
    while i < len(rest):
        if rest[i] == "--auth":
            auth = rest[i + 1].encode()
            i += 2
        elif rest[i] == "--tls":
            tls = (rest[i + 1], rest[i + 2])
            i += 3
        elif rest[i] == "--script":
            with open(rest[i + 1]) as f:
                script = json.load(f)
            i += 2
        elif rest[i] == "--host":
            host = rest[i + 1]
            i += 2
        elif rest[i] == "--ident":
            ident = rest[i + 1]
            i += 2
        elif rest[i] == "--port":
            port = int(rest[i + 1])
            i += 2
        else:
            raise SystemExit("unknown option " + rest[i])
    counter = [0]
    lock = threading.Lock()

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            answer = script.get("rcpt", {}).get(address)
            if answer:
                return answer
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            with lock:
                counter[0] += 1
                n = counter[0]
            base = os.path.join(out_dir, "%d" % n)
            with open(base + ".eml", "wb") as f:
                f.write(envelope.original_content)
            answer = "250 Message accepted for delivery"
            for rcpt in envelope.rcpt_tos:
                if rcpt in script.get("data", {}):
                    answer = script["data"][rcpt]
            record = {
                "mail_from": envelope.mail_from,
                "mail_options": envelope.mail_options,
                "rcpt_tos": envelope.rcpt_tos,
                "auth": session.authenticated,
                "login": session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None,
                "answer": answer,
                # when the end of the text arrived (CLOCK_MONOTONIC)
                "received": time.monotonic(),
            }
            with open(base + ".json.tmp", "w") as f:
                json.dump(record, f)
            os.rename(base + ".json.tmp", base + ".json")
            return answer

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth is not None and \
            auth_data.login + b":" + auth_data.password == auth
        with open(os.path.join(out_dir, "auth.log"), "a") as f:
            f.write("%s %s\n" % (mechanism, "ok" if ok else "refused"))
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    kwargs = {}
    if auth is not None:
        kwargs["authenticator"] = authenticator
        kwargs["auth_require_tls"] = False
    if tls is not None:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(tls[0], tls[1])
        kwargs["ssl_context"] = context
    if port == 0:
        probe = socket.socket()
        probe.bind((host, 0))
        port = probe.getsockname()[1]
        probe.close()
    if ident is not None:
        kwargs["ident"] = ident
    controller = Controller(Handler(), hostname=host, port=port, **kwargs)
    controller.start()
    loopback_listener.write_port(port_file, port)
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


# Misbehaviours of the raw server. Each handler gets the connection and a
# function that reads one command line (None at the end).
def serve_raw(mode, conn, read_line, record):
    def dialog(replies, per_byte=False):
        """Answers commands in order; DATA content is read to the end line."""
        greeting = replies.get("greeting", b"220 raw ready\r\n")
        send(greeting, per_byte)
        while True:
            line = read_line()
            if line is None:
                return
            verb = line.split(b" ")[0].split(b":")[0].upper().strip()
            if verb == b"DATA":
                answer = replies.get("DATA", b"354 go ahead\r\n")
                send(answer, per_byte)
                if not answer.startswith(b"354"):
                    continue
                if replies.get("close_in_data"):
                    read_line()
                    conn.close()
                    return
                while True:
                    body = read_line()
                    if body is None:
                        return
                    if body == b".\r\n":
                        break
                send(replies.get("END", b"250 queued\r\n"), per_byte)
            elif verb == b"QUIT":
                send(b"221 bye\r\n", per_byte)
                return
            else:
                send(replies.get(verb.decode(errors="replace"), b"250 ok\r\n"), per_byte)

    def send(data, per_byte=False):
        if per_byte:
            for i in range(len(data)):
                conn.sendall(data[i:i + 1])
                time.sleep(0.001)
        else:
            conn.sendall(data)

    if mode == "greet421":
        send(b"421 service not available\r\n")
        time.sleep(0.5)
        return
    if mode == "data554":
        dialog({"DATA": b"554 no data today\r\n"})
        return
    if mode == "hugeline":
        # 100 MB without a line end, or until the client goes away
        chunk = b"2" * 65536
        try:
            for _ in range(100 * 16):
                conn.sendall(chunk)
        except OSError:
            pass
        return
    if mode == "manylines":
        lines = b"250-line\r\n" * 1000
        try:
            for _ in range(100):
                conn.sendall(lines)
            conn.sendall(b"250 done\r\n")
        except OSError:
            pass
        time.sleep(1)
        return
    if mode == "drip":
        try:
            for byte in b"220 slowly but surely ready to take your mail\r\n":
                conn.sendall(bytes([byte]))
                time.sleep(1)
        except OSError:
            pass
        return
    if mode == "splitbyte":
        dialog({"EHLO": b"250-raw\r\n250-SIZE 100000\r\n250 HELP\r\n"}, per_byte=True)
        return
    if mode == "plain":
        dialog({})
        return
    if mode == "closedata":
        dialog({"close_in_data": True})
        return
    if mode in ("code2", "code25x", "codeabc"):
        code = {"code2": b"2", "code25x": b"25x", "codeabc": b"abc"}[mode]
        dialog({"greeting": code + b" hello\r\n", "EHLO": code + b" hi\r\n", "HELO": code + b" hi\r\n",
                "MAIL": code + b" ok\r\n", "RCPT": code + b" ok\r\n", "DATA": code + b" go\r\n"})
        return
    raise SystemExit("unknown mode " + mode)


def run_raw(args):
    mode, port_file, out_dir = args[0], args[1], args[2]
    server = loopback_listener.listen(port_file)
    record_lock = threading.Lock()

    def record(data):
        with record_lock:
            with open(os.path.join(out_dir, "received.bin"), "ab") as f:
                f.write(data)

    def handle(conn):
        buffered = [b""]

        def read_line():
            while b"\n" not in buffered[0]:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return None
                if not data:
                    return None
                record(data)
                buffered[0] += data
            line, _, buffered[0] = buffered[0].partition(b"\n")
            return line + b"\n"

        try:
            serve_raw(mode, conn, read_line, record)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    while True:
        conn, _ = server.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    if sys.argv[1] == "aiosmtpd":
        run_aiosmtpd(sys.argv[2:])
    elif sys.argv[1] == "raw":
        run_raw(sys.argv[2:])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
