"""The processor's control commands through a real control server, by
curl --digest: outbound recipients imported from a type-3 XXR.dat (written
here with a one-byte XOR), listed, changed by query and by body (a bad item
skipped); the domain index by its change time; an unknown command.

Usage: processor_control.py <processor_control>
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'testutil'))
from free_ports import free_port  # noqa: E402
from service_run import stop  # noqa: E402

PASSWORD = "TESTPASSWORD"


def xor_file(path, plain):
    with open(path, "wb") as f:
        f.write(b"ENCRYPTED.V001.03" + bytes(c ^ 0x6B for c in plain))


def main():
    tool = sys.argv[1]
    root = tempfile.mkdtemp(prefix="processor-control-")
    child = None
    failures = []
    try:
        os.makedirs(os.path.join(root, "data"), mode=0o700)
        xor_file(os.path.join(root, "data", "XXR.dat"), b"a@x.org:3;b@x.org:1;c@x.org:2;")
        port = free_port()
        child = subprocess.Popen([tool, root, str(port), PASSWORD])
        base = "http://127.0.0.1:%d/service?" % port

        def curl(query, body=None):
            args = ["curl", "-s", "--max-time", "20", "--digest", "-u", "Administrator:" + PASSWORD,
                    "-w", "\n%{http_code}"]
            if body is not None:
                args += ["--data-binary", body]
            out = subprocess.run(args + [base + query], capture_output=True, text=True).stdout
            text, _, code = out.rpartition("\n")
            return text, code

        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)

        def expect(what, got, wanted):
            if got != wanted:
                failures.append("%s: got %r, wanted %r" % (what, got, wanted))

        expect("list", curl("action=GETOUTBOUNDRECIPIENTS"), ("a@x.org:1;b@x.org:1;c@x.org", "200"))
        if os.path.exists(os.path.join(root, "data", "XXR.dat")) or \
                not os.path.exists(os.path.join(root, "data", "XXR.dat.bak")):
            failures.append("XXR.dat was not moved to XXR.dat.bak")
        _, code = curl("action=SETOUTBOUNDRECIPIENTS&%2Bd%40y.org&-b%40x.org")
        expect("set by query", code, "200")
        _, code = curl("action=SETOUTBOUNDRECIPIENTS", "+c%40y.org&-a%40x.org&+bad%0D%0Ax")
        expect("set by body", code, "200")
        expect("list after", curl("action=GETOUTBOUNDRECIPIENTS"), ("c@x.org:1;c@y.org:1;d@y.org", "200"))

        index = os.path.join(root, "data", "XXDI.dat")
        expect("missing index", curl("action=GETDOMAININDEX")[1], "404")
        xor_file(index, b"x.org;y.org")
        then = time.time() - 120
        os.utime(index, (then, then))
        expect("unchanged index", curl("action=GETDOMAININDEX&ifmodifiedsince=-60")[1], "304")
        expect("index", curl("action=GETDOMAININDEX"), ("x.org;y.org", "200"))
        expect("unknown", curl("action=NOSUCHPROCESSORCOMMAND")[1], "501")
    finally:
        if child is not None:
            stop(child, 20)
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        sys.exit("\n".join(failures))
    print("ok")


if __name__ == "__main__":
    main()
