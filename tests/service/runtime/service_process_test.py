#!/usr/bin/python3
"""The real vireloft binary in a temporary working folder: systemd's notify
protocol, the control actions over HTTP (curl --digest), reconfiguration,
failed starts, unclean stops and crashes. Every peer listens on 127.0.0.1.

Usage: service_process_test.py VIRELOFT DESCRIPTOR KEYFOLDER [unittest args]
"""
import hashlib
import http.server
import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'testutil'))
from free_ports import free_port  # noqa: E402
from service_run import control_curl as curl, control_request as request, stop, wait_until  # noqa: E402

BINARY, DESCRIPTOR, KEYS = sys.argv[1:4]
START_TIMEOUT = 60


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def wait_for(predicate, timeout=START_TIMEOUT, step=0.1):
    return wait_until(predicate, timeout, step)


def answers(port):
    try:
        return request(port, "action=GETSTATUS", timeout=2)[0] == 200
    except OSError:
        return False


def refuses(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return False
    except ConnectionRefusedError:
        return True
    except OSError:
        return False


class Install:
    """A working folder holding the binary, the descriptor and the key files."""

    def __init__(self, port, cfgdefault=None):
        self.dir = tempfile.mkdtemp(prefix="vireloft-run-")
        self.port = port
        os.makedirs(os.path.join(self.dir, "cfgml"))
        shutil.copy(BINARY, os.path.join(self.dir, "vireloft"))
        shutil.copy(DESCRIPTOR, os.path.join(self.dir, "cfgml", "vireloft.cfgml"))
        shutil.copytree(KEYS, os.path.join(self.dir, "data", "keys"))
        if cfgdefault is None:
            cfgdefault = "[Service]\r\nPort=%d\r\n" % port
        self.write("vireloft.cfgdefault", cfgdefault)
        self.proc = None

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w", newline="") as f:
            f.write(text)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read().decode("latin-1")

    def log(self):
        return self.read("logs/Vireloft.log") if os.path.exists(self.path("logs/Vireloft.log")) else ""

    def start(self, env=None, argv0=None, stdin=subprocess.DEVNULL):
        if self.proc is not None and self.proc.stderr is not None:
            self.proc.stderr.close()
        environment = dict(os.environ)
        environment.pop("NOTIFY_SOCKET", None)
        environment.update(env or {})
        self.proc = subprocess.Popen([argv0 or "./vireloft"], executable=self.path("vireloft"), cwd=self.dir,
                                     env=environment, stdin=stdin, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        return self.proc

    def start_and_wait(self, **kw):
        self.start(**kw)
        if not wait_for(lambda: answers(self.port) or self.proc.poll() is not None):
            raise AssertionError("the service did not answer")
        return self.proc

    def stop(self):
        if self.proc is not None:
            stop(self.proc, 60)
        code = self.proc.returncode if self.proc is not None else None
        return code

    def cleanup(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc is not None and self.proc.stderr is not None:
            self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class NotifySocket:
    def __init__(self, folder):
        self.path = os.path.join(folder, "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def next(self, timeout=START_TIMEOUT):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return None
        return self.sock.recv(4096).decode()

    def until(self, text, timeout=START_TIMEOUT):
        end = time.time() + timeout
        seen = []
        while time.time() < end:
            message = self.next(max(0.1, end - time.time()))
            if message is None:
                break
            seen.append(message)
            if text in message:
                return seen
        raise AssertionError("no %r among %r" % (text, seen))

    def close(self):
        self.sock.close()


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.install = Install(self.port)

    def tearDown(self):
        self.install.cleanup()

    def config_with(self, extra):
        """The current configuration text with more sections."""
        return self.install.read("vireloft.cfg") + extra

    def set_password(self, password):
        text = self.config_with("[Administrator]\r\nPassword=%s\r\n" % password)
        status, body = request(self.port, "action=SETCONFIG", ("<CONFIG>" + text + "</CONFIG>").encode())
        self.assertEqual(status, 200, (body, self.install.log()[-3000:]))
        self.assertTrue(wait_for(lambda: curl(self.port, "action=GETSTATUS", password)[0] == 200, 30))

    def test_notify_protocol_and_signals(self):
        notify = NotifySocket(self.install.dir)
        try:
            self.install.start(env={"NOTIFY_SOCKET": notify.path})
            seen = notify.until("READY=1")
            # Ready means answering: the control port serves at once.
            self.assertEqual(request(self.port, "action=GETSTATUS"), (200, "<STATUS>RUNNING</STATUS>"))
            self.assertIn("STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000", seen[0])
            self.install.proc.send_signal(signal.SIGUSR1)
            notify.until("STATUS=Paused")
            self.assertTrue(wait_for(lambda: request(self.port, "action=GETSTATUS")[1] == "<STATUS>PAUSED</STATUS>", 10))
            self.install.proc.send_signal(signal.SIGUSR2)
            notify.until("STATUS=Running")
            self.assertTrue(wait_for(lambda: request(self.port, "action=GETSTATUS")[1] == "<STATUS>RUNNING</STATUS>", 10))
            self.install.proc.send_signal(signal.SIGHUP)
            notify.until("STATUS=Running")
            self.install.proc.send_signal(signal.SIGTERM)
            notify.until("STOPPING=1\nEXTEND_TIMEOUT_USEC=15000000")
            self.assertEqual(self.install.proc.wait(60), 0)
            self.assertFalse(os.path.exists(self.install.path("vireloftrun.status")))
            self.assertIn(" Log ended.", self.install.log())
        finally:
            notify.close()

    def test_drawing_directory_and_manager_libraries_wait_for_their_first_use(self):
        def mapped():
            with open("/proc/%d/maps" % self.install.proc.pid) as f:
                maps = f.read()
            return {name for name in ("libgd.so", "libldap", "liblber", "libsystemd") if name in maps}

        self.install.start_and_wait()
        self.assertEqual(request(self.port, "action=GETSTATUS"), (200, "<STATUS>RUNNING</STATUS>"))
        self.assertEqual(mapped(), set())
        self.assertEqual(self.install.stop(), 0)

        notify = NotifySocket(self.install.dir)
        try:
            self.install.start(env={"NOTIFY_SOCKET": notify.path})
            notify.until("READY=1")
            self.assertEqual(mapped(), {"libsystemd"})
            self.assertEqual(self.install.stop(), 0)
        finally:
            notify.close()

    def test_port_held_gives_no_ready_and_status_1(self):
        notify = NotifySocket(self.install.dir)
        holder = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", str(self.port)],
                                  cwd=self.install.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_for(lambda: not refuses(self.port), 20))
            self.install.start(env={"NOTIFY_SOCKET": notify.path})
            self.assertEqual(self.install.proc.wait(60), 1)
            messages = []
            while True:
                m = notify.next(0.5)
                if m is None:
                    break
                messages.append(m)
            self.assertFalse([m for m in messages if "READY=1" in m])
            self.assertIn("The service configuration and control server could not be started", self.install.log())
        finally:
            holder.terminate()
            holder.wait()
            notify.close()

    def test_generated_configuration_and_digest_actions(self):
        self.install.start_and_wait()
        # The configuration file's own writer ends its lines with LF.
        text = self.install.read("vireloft.cfg").replace("\r\n", "\n")
        self.assertTrue(text.startswith("[Application]\n// This configuration file was automatically generated on "))
        self.assertIn("\n// Application built-in default settings will be used unless other settings are present "
                      "below to override them\n", text)
        self.assertIn("\n[Service]\n", text)
        self.assertIn("Port=%d" % self.port, text)
        self.set_password("pw")

        self.assertEqual(curl(self.port, "action=getstatus", "pw"), (200, "<STATUS>RUNNING</STATUS>"))
        status, config = curl(self.port, "action=GETCONFIG", "pw")
        self.assertEqual(status, 200)
        self.assertTrue(config.startswith("<CONFIG>[Application]") and config.endswith("</CONFIG>"), config)
        time.sleep(2)
        self.assertEqual(curl(self.port, "action=GETCONFIG&ifmodifiedsince=-1", "pw")[0], 304)
        status, log = curl(self.port, "action=GETLOG&filter=*Initializing*&lines=5", "pw")
        self.assertEqual(status, 200)
        self.assertIn("<log><data>", log)
        self.assertIn("Initializing", log)
        self.assertNotIn("Starting processing", log)
        self.assertEqual(curl(self.port, "action=CLEARLOG&log=Vireloft", "pw")[0], 200)
        self.assertEqual(curl(self.port, "action=GETSTATISTICS", "pw")[0], 200)
        for action in ("GETMEMUSAGE", "GETSERVERSTATUS", "GETMUXSTATUS"):
            status, body = curl(self.port, "action=" + action, "pw")
            self.assertEqual(status, 200, action)
            lint = subprocess.run(["xmllint", "--noout", "-"], input=body.encode("latin-1"), capture_output=True)
            self.assertEqual(lint.returncode, 0, (action, body, lint.stderr))
        self.assertEqual(curl(self.port, "action=PAUSE", "pw"), (200, "<STATUS>PAUSING</STATUS>"))
        self.assertEqual(curl(self.port, "action=PAUSE", "pw"), (200, "<STATUS>PAUSED</STATUS>"))
        self.assertEqual(curl(self.port, "action=CONTINUE", "pw"), (200, "<STATUS>STARTING</STATUS>"))
        self.assertEqual(curl(self.port, "action=NOSUCHACTION", "pw")[0], 501)
        self.assertEqual(curl(self.port, "action=GETSTATUS", "wrong")[0], 401)
        self.assertEqual(self.install.stop(), 0)

    def test_bad_values_edits_pauses_and_log_lines_reach_the_administrator(self):
        self.install.start_and_wait()
        # SETCONFIG answers which values its text holds that are replaced by
        # their defaults.
        text = self.config_with("[Application]\r\nLogLevel=Loud\r\n[Pages]\r\nPage0DaysOld=abc\r\n")
        status, body = request(self.port, "action=SETCONFIG", ("<CONFIG>" + text + "</CONFIG>").encode())
        self.assertEqual(status, 200)
        self.assertIn("Configuration [Application] LogLevel=Loud: not one of Off, Critical, General, Verbose, "
                      "Full, Debug; using Full (the default)\r\n", body)
        self.assertIn("Configuration [Pages] Page0DaysOld=abc: not a whole number; using 7 (the default)\r\n",
                      body)
        # The reconfiguration's last line is in the file within about a second
        # of being written, though nothing is logged after it.
        self.assertTrue(wait_for(lambda: "Config: Complete." in self.install.log(), 20), self.install.log())
        self.assertIn("LogLevel=Loud", self.install.log())

        # A hand edit is noticed within seconds.
        time.sleep(6)  # edits within 5 s of a load wait for a later change
        completes = self.install.log().count("Config: Complete.")
        current = self.install.read("vireloft.cfg")
        self.assertIn("Page0DaysOld=abc", current)
        self.install.write("vireloft.cfg", current.replace("Page0DaysOld=abc", "Page0DaysOld=3"))
        edited = time.time()
        self.assertTrue(wait_for(lambda: self.install.log().count("Config: Complete.") > completes, 20))
        self.assertLess(time.time() - edited, 8)

        # The run-state file says what the service does.
        self.assertEqual(self.install.read("vireloftrun.status"), "Running")
        request(self.port, "action=PAUSE")
        self.assertTrue(wait_for(lambda: self.install.read("vireloftrun.status") == "Paused", 20))
        request(self.port, "action=CONTINUE")
        self.assertTrue(wait_for(lambda: self.install.read("vireloftrun.status") == "Running", 20))

        # GETLOG says what it answers.
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{content_type}",
                              "http://127.0.0.1:%d/service?action=GETLOG&lines=5" % self.port],
                             capture_output=True, check=False).stdout.decode()
        self.assertEqual(out, "text/xml")
        self.assertEqual(self.install.stop(), 0)

    def test_reconfiguration_moves_the_port(self):
        self.install.start_and_wait()
        old = self.install.read("vireloft.cfg")
        second = free_port()
        text = old.replace("Port=%d" % self.port, "Port=%d" % second)
        status, body = request(self.port, "action=SETCONFIG", ("<CONFIG>" + text + "</CONFIG>").encode())
        self.assertEqual(status, 200, (body, self.install.log()[-3000:]))
        self.assertTrue(wait_for(lambda: answers(second), 20))
        self.assertTrue(wait_for(lambda: refuses(self.port), 20))
        self.assertEqual(self.install.read("vireloft.cfg.backup"), old)
        new = self.install.read("vireloft.cfg")
        self.assertIn("ServiceVersion=0.1.0.1-1-1", new)
        self.assertIn("ConfigUpdated=", new)
        sums = (sha256(self.install.path("vireloft.cfg")), sha256(self.install.path("vireloft.cfg.backup")))
        status, body = request(second, "action=SETCONFIG", b"<CONFIG>no section here</CONFIG>")
        self.assertEqual(status, 400, body)
        time.sleep(2)
        self.assertTrue(answers(second))
        self.assertEqual(sums, (sha256(self.install.path("vireloft.cfg")),
                                sha256(self.install.path("vireloft.cfg.backup"))))
        self.assertEqual(self.install.stop(), 0)

    def test_unclean_start_logs_debug_lines(self):
        self.install.start_and_wait()
        self.install.proc.kill()
        self.install.proc.wait()
        self.assertTrue(os.path.exists(self.install.path("vireloftrun.status")))
        self.install.start_and_wait()
        self.assertEqual(self.install.stop(), 0)
        # Stop's own lines are Debug-level; the default level is Full.
        self.assertIn("Message: Stopped (Shutdown)", self.install.log())

    def test_clean_start_has_no_debug_lines(self):
        self.install.start_and_wait()
        self.assertEqual(self.install.stop(), 0)
        self.assertNotIn("Stopped (Shutdown)", self.install.log())

    def test_crash_with_password(self):
        self.install.start_and_wait()
        self.set_password("pw")
        curl(self.install.port, "action=CRASH", "pw")
        self.install.proc.wait(60)
        self.assertEqual(self.install.proc.returncode, -signal.SIGABRT)
        reports = [n for n in os.listdir(self.install.path("logs")) if n.endswith(".dmz")]
        self.assertEqual(len(reports), 1, reports)
        report = self.install.read("logs/" + reports[0])
        self.assertIn("SIGABRT", report)
        self.assertIn("Call Stack:", report)
        self.assertTrue(os.path.exists(self.install.path("vireloftrun.status")))
        self.assertIn("Stopping (C)", self.install.log())

    def test_crash_without_password_is_refused(self):
        self.install.start_and_wait()
        status, body = request(self.port, "action=CRASH")
        self.assertEqual(status, 500)
        self.assertIn("<html", body.lower())
        self.assertTrue(answers(self.port))
        self.assertEqual(self.install.stop(), 0)

    def test_desktop_crash_starts_the_program_again(self):
        # argv[0] names a script that records how it was called.
        other = tempfile.mkdtemp(prefix="vireloft-restart-")
        record = os.path.join(other, "called")
        script = os.path.join(other, "vireloft")
        with open(script, "w") as f:
            f.write("#!/bin/sh\necho \"$@\" > %s\n" % record)
        os.chmod(script, 0o755)
        try:
            self.install.start_and_wait(argv0=script)
            self.set_password("pw")
            curl(self.port, "action=CRASH", "pw")
            self.install.proc.wait(60)
            self.assertEqual(self.install.proc.returncode, -signal.SIGABRT)
            def recorded():
                if not os.path.exists(record):
                    return None
                with open(record) as f:
                    return f.read().strip()
            self.assertEqual(wait_for(recorded, 20), "-restart")
        finally:
            shutil.rmtree(other, ignore_errors=True)

    def test_desktop_question_answered_no(self):
        main, child = pty.openpty()
        try:
            self.install.start(stdin=child)
            end = time.time() + START_TIMEOUT
            asked = b""
            while time.time() < end and b"(y/n)" not in asked.lower() and self.install.proc.poll() is None:
                ready, _, _ = select.select([self.install.proc.stderr], [], [], 0.5)
                if ready:
                    asked += os.read(self.install.proc.stderr.fileno(), 4096)
            self.assertIn(b"normal executable", asked)
            os.write(main, b"n\n")
            self.assertEqual(self.install.proc.wait(60), 0)
            self.assertNotIn("Starting processing", self.install.log())
        finally:
            os.close(main)
            os.close(child)


class IpLocationTest(unittest.TestCase):
    """A plain start with only a configuration file fetches the IP location
    file from the address the file names, at the updater's first pass 240 s
    after the start."""

    def setUp(self):
        self.served = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.served.append(self.path)
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.port = free_port()
        self.install = Install(self.port)

    def tearDown(self):
        self.install.cleanup()
        self.server.shutdown()
        self.server.server_close()

    def test_configured_url_is_fetched(self):
        self.install.write("vireloft.cfg", "[Service]\r\nPort=%d\r\nIpLocationUrl=http://127.0.0.1:%d/ip/iplocation.dat\r\n"
                           % (self.port, self.server.server_address[1]))
        self.install.start_and_wait()
        line = "IP location data comes from http://127.0.0.1:%d/ip/iplocation.dat" % self.server.server_address[1]
        self.assertTrue(wait_for(lambda: line in self.install.log(), 60), self.install.log())
        self.assertTrue(wait_for(lambda: "/ip/iplocation.dat" in self.served, 400, 1), self.served)
        self.assertEqual(self.install.stop(), 0)


class FailedStartTest(unittest.TestCase):
    """Starts that cannot succeed: status 1 and the line that says why."""

    def run_failing(self, prepare, line):
        port = free_port()
        install = Install(port)
        try:
            prepare(install)
            proc = install.start()
            self.assertEqual(proc.wait(60), 1)
            self.assertIn(line, install.log())
            return install
        finally:
            install.cleanup()

    def test_descriptor_missing_or_plain(self):
        line = "Error initializing configuration descriptor file, exiting"
        self.run_failing(lambda i: os.remove(i.path("cfgml/vireloft.cfgml")), line)
        self.run_failing(lambda i: i.write("cfgml/vireloft.cfgml", "<cfgml><config/></cfgml>"), line)

    def test_configuration_file_kept(self):
        cases = {
            "folder": lambda i: os.mkdir(i.path("vireloft.cfg")),
            "empty": lambda i: i.write("vireloft.cfg", ""),
            "no section": lambda i: i.write("vireloft.cfg", "Port=1\r\nnothing here\r\n"),
        }
        for name, prepare in cases.items():
            with self.subTest(name):
                port = free_port()
                install = Install(port)
                try:
                    prepare(install)
                    cfg = install.path("vireloft.cfg")
                    before = sha256(cfg) if os.path.isfile(cfg) else None
                    self.assertEqual(install.start().wait(60), 1)
                    self.assertIn("Reading configuration file vireloft.cfg failed (", install.log())
                    self.assertIn("): the file was kept", install.log())
                    self.assertEqual(before, sha256(cfg) if os.path.isfile(cfg) else None)
                finally:
                    install.cleanup()

    def test_second_instance(self):
        port = free_port()
        install = Install(port)
        try:
            install.start_and_wait()
            second = subprocess.run([install.path("vireloft")], cwd=install.dir, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=120)
            self.assertEqual(second.returncode, 1)
            self.assertIn("Another instance of vireloft is already running", install.log())
            self.assertIn(b"Another instance of vireloft is already running, exiting", second.stderr)
            # Help and unknown options answer on the terminal, running instance or not.
            helped = subprocess.run([install.path("vireloft"), "--help"], cwd=install.dir,
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            self.assertEqual(helped.returncode, 0)
            self.assertIn(b"Usage: vireloft [option]", helped.stdout)
            unknown = subprocess.run([install.path("vireloft"), "--bogus"], cwd=install.dir,
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            self.assertEqual(unknown.returncode, 2)
            self.assertIn(b"unknown option '--bogus'", unknown.stderr)
            self.assertTrue(answers(port))
            self.assertEqual(install.stop(), 0)
        finally:
            install.cleanup()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
