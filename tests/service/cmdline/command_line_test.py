#!/usr/bin/python3
"""The real vireloft binary's command line: installing and driving the
service through a stand-in service manager (fake_systemctl.py) in a
temporary unit folder, one control action against the running service, and
the tool options checked against second implementations (Python's CRC-32,
openssl pkeyutl). Every peer listens on 127.0.0.1.

Usage: command_line_test.py VIRELOFT DESCRIPTOR KEYFOLDER [unittest args]
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'testutil'))
from free_ports import free_port  # noqa: E402
from service_run import stop  # noqa: E402

BINARY, DESCRIPTOR, KEYS = sys.argv[1:4]
HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_SYSTEMCTL = os.path.join(HERE, "fake_systemctl.py")
PASSWORD = "Pw-4711-secret"


def crc32_plain(data):
    """Reflected CRC-32 with initial value 0 and no final inversion."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xEDB88320 if crc & 1 else crc >> 1
    return crc


def public_key_der():
    with open(os.path.join(KEYS, "rsa2_public.hex")) as f:
        return bytes.fromhex(f.read().strip())


class Folder:
    """A working folder with the binary, descriptor and keys, a unit folder
    and the stand-in manager's state."""

    def __init__(self, port):
        self.dir = tempfile.mkdtemp(prefix="vireloft-cmd-")
        self.port = port
        os.makedirs(self.path("cfgml"))
        os.makedirs(self.path("logs"))
        shutil.copy(BINARY, self.path("vireloft"))
        shutil.copy(DESCRIPTOR, self.path("cfgml/vireloft.cfgml"))
        shutil.copytree(KEYS, self.path("data/keys"))
        with open(self.path("vireloft.cfgdefault"), "w", newline="") as f:
            f.write("[Service]\r\nPort=%d\r\n[Administrator]\r\nPassword=%s\r\n" % (port, PASSWORD))
        self.units = self.path("units")
        os.makedirs(self.units)
        self.state = self.path("manager")
        self.env = dict(os.environ)
        self.env.pop("NOTIFY_SOCKET", None)
        self.env.update({"VIRELOFT_UNIT_DIR": self.units, "VIRELOFT_SYSTEMCTL": FAKE_SYSTEMCTL,
                         "FAKE_SYSTEMD_STATE": self.state})

    def path(self, name):
        return os.path.join(self.dir, name)

    def unit(self):
        with open(os.path.join(self.units, "vireloft.service")) as f:
            return f.read()

    def run(self, *args, stdin=None, cwd=None, timeout=120):
        return subprocess.run([self.path("vireloft")] + list(args), cwd=cwd or self.dir, env=self.env,
                              input=stdin, capture_output=True, timeout=timeout)

    def manager(self, *args):
        return subprocess.run([FAKE_SYSTEMCTL] + list(args), env=self.env, capture_output=True,
                              text=True).stdout

    def active_state(self):
        return self.manager("show", "-p", "ActiveState", "vireloft.service").strip()

    def log(self):
        path = self.path("logs/Vireloft.log")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

    def cleanup(self):
        if os.path.exists(os.path.join(self.units, "vireloft.service")):
            self.manager("stop", "vireloft.service")
        shutil.rmtree(self.dir, ignore_errors=True)


def expected_unit(image):
    folder = os.path.dirname(image)
    return ("[Unit]\nDescription=Vireloft\nStartLimitIntervalSec=600\nStartLimitBurst=3\n\n"
            "[Service]\nType=notify\nExecStart=%s\nWorkingDirectory=%s\nRestart=on-abnormal\nRestartSec=5\n"
            "X-Vireloft-Interactive=no\n\n[Install]\nWantedBy=multi-user.target\n" % (image, folder))


class ServiceManagerTest(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.folder = Folder(self.port)

    def tearDown(self):
        self.folder.cleanup()

    def test_install_start_action_stop_remove(self):
        f = self.folder
        r = f.run("-install")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(f.unit(), expected_unit(os.path.realpath(f.path("vireloft"))))
        self.assertIn("enabled", f.manager("is-enabled", "vireloft.service"))
        if shutil.which("systemd-analyze"):
            verify = subprocess.run(["systemd-analyze", "verify", os.path.join(f.units, "vireloft.service")],
                                    capture_output=True, text=True)
            self.assertNotIn("Unknown key", verify.stderr)
            self.assertNotIn("Invalid", verify.stderr)

        r = f.run("-start")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(f.active_state(), "ActiveState=active")

        # The password from standard input never shows in the process list.
        proc = subprocess.Popen([f.path("vireloft"), "-actionGETSTATUS", "-password-"], cwd=f.dir, env=f.env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        args = subprocess.run(["ps", "-o", "args=", "-p", str(proc.pid)], capture_output=True, text=True).stdout
        out, err = proc.communicate((PASSWORD + "\n").encode(), timeout=60)
        self.assertNotIn(PASSWORD, args)
        self.assertEqual(proc.returncode, 0, err)
        text = out.decode()
        self.assertIn("Connected to 127.0.0.1:%d, action=GETSTATUS" % self.port, text)
        self.assertIn("<STATUS>RUNNING</STATUS>", text)

        r = f.run("-actionGETSTATUS", "-host127.0.0.1:%d" % self.port, "-password" + PASSWORD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"<STATUS>RUNNING</STATUS>", r.stdout)
        # Each value may also be the next argument.
        r = f.run("-action", "GETSTATUS", "-host", "127.0.0.1:%d" % self.port, "-password", PASSWORD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Connected to 127.0.0.1:%d, action=GETSTATUS" % self.port, r.stdout)
        self.assertIn(b"<STATUS>RUNNING</STATUS>", r.stdout)
        r = f.run("-action", "-password", PASSWORD)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"Missing action", r.stdout)
        r = f.run("-actionGETSTATUS", "-passwordwrong")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"ERROR connecting to 127.0.0.1:%d" % self.port, r.stdout)

        r = f.run("-ui")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("X-Vireloft-Interactive=yes\n", f.unit())
        r = f.run("-noui")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("X-Vireloft-Interactive=no\n", f.unit())

        # The client runs above wrote nothing into the running service's log.
        log = f.log()
        self.assertEqual(log.count("Log started."), 1, log)
        self.assertNotIn("Log ended.", log)
        self.assertNotIn("Command line option", log)
        r = f.run("-stop")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f.active_state(), ("ActiveState=inactive", "ActiveState=failed"))
        log = f.log()
        self.assertEqual(log.count("Log started."), 1, log)
        self.assertEqual(log.count("Log ended."), 1, log)

        r = f.run("-remove")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(os.path.join(f.units, "vireloft.service")))
        self.assertNotIn("enabled", f.manager("is-enabled", "vireloft.service").replace("disabled", ""))
        r = f.run("-remove")
        self.assertEqual(r.returncode, 1)

    def test_stop_ends_a_service_started_from_a_shell(self):
        f = self.folder
        for installed in (False, True):
            with self.subTest(installed=installed):
                if installed:
                    self.assertEqual(f.run("-install").returncode, 0)
                service = subprocess.Popen([f.path("vireloft")], cwd=f.dir, env=f.env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    end = time.time() + 60
                    while time.time() < end:
                        try:
                            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                            break
                        except OSError:
                            time.sleep(0.2)
                    r = f.run("-stop")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertNotIn(b"Couldn't stop service", r.stderr)
                    self.assertEqual(service.wait(timeout=60), 0)
                finally:
                    stop(service, 10)

    def test_a_failed_start_says_why(self):
        f = self.folder
        self.assertEqual(f.run("-install").returncode, 0)
        # A manager whose start fails, as systemctl does for a broken unit.
        failing = f.path("failing-systemctl")
        with open(failing, "w") as out:
            out.write("#!/bin/sh\nif [ \"$1\" = start ]; then\n"
                      "  echo 'Job for vireloft.service failed because the control process exited with error "
                      "code.' >&2\n  exit 1\nfi\nexec %s \"$@\"\n" % FAKE_SYSTEMCTL)
        os.chmod(failing, 0o755)
        f.env["VIRELOFT_SYSTEMCTL"] = failing
        for option in ("-start", "-restart"):
            r = f.run(option)
            self.assertEqual(r.returncode, 1, option)
            self.assertIn(b"Couldn't start service: ", r.stderr)
            self.assertIn(b"the control process exited with error code", r.stderr)

    def test_second_install_changes_only_its_own_lines(self):
        f = self.folder
        self.assertEqual(f.run("-install").returncode, 0)
        unit = f.unit()
        edited = (unit.replace("StartLimitBurst=3", "StartLimitBurst=7")
                  .replace("Restart=on-abnormal", "Restart=always")
                  .replace("Description=Vireloft", "Description=Old name")
                  .replace("ExecStart=", "ExecStart=/old/place/vireloft\n#ExecStart=")
                  .replace("WorkingDirectory=", "WorkingDirectory=/old/place\n#WorkingDirectory=")
                  .replace("X-Vireloft-Interactive=no", "X-Vireloft-Interactive=yes")
                  .replace("WantedBy=multi-user.target", "WantedBy=graphical.target"))
        with open(os.path.join(f.units, "vireloft.service"), "w") as out:
            out.write(edited)
        # Without --force an existing unit file is never replaced.
        r = f.run("-INSTALL")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"exists and was left as it is; -install --force", r.stderr)
        self.assertEqual(f.unit(), edited)
        self.assertEqual(f.run("-INSTALL", "--force").returncode, 0)
        again = f.unit()
        self.assertIn("StartLimitBurst=7\n", again)
        self.assertIn("Restart=always\n", again)
        self.assertIn("WantedBy=graphical.target\n", again)
        self.assertIn("Description=Vireloft\n", again)
        # A folder restored elsewhere: the unit names the new place.
        self.assertIn("ExecStart=%s\n" % os.path.realpath(f.path("vireloft")), again)
        self.assertIn("WorkingDirectory=%s\n" % os.path.realpath(f.dir), again)
        self.assertIn("X-Vireloft-Interactive=no\n", again)
        self.assertEqual(again.count("ExecStart="), 2)  # the commented copy stays as it was

    def test_uninstall_removes_the_unit_and_starts_the_sibling(self):
        f = self.folder
        marker = f.path("sibling-args")
        with open(f.path("tavro"), "w") as out:
            out.write("#!/bin/sh\necho \"$@\" > '%s'\n" % marker)
        os.chmod(f.path("tavro"), 0o755)
        self.assertEqual(f.run("-install").returncode, 0)
        r = f.run("-uninstall")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(os.path.join(f.units, "vireloft.service")))
        end = time.time() + 10
        while not os.path.exists(marker) and time.time() < end:
            time.sleep(0.1)
        with open(marker) as got:
            self.assertEqual(got.read(), "-uninstall\n")
        self.assertEqual(f.log(), "")  # a client run writes no service log

    def test_no_manager_is_reported(self):
        f = self.folder
        f.env["VIRELOFT_SYSTEMCTL"] = f.path("no-such-systemctl")
        r = f.run("-install")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"Couldn't contact service manager", r.stderr)


class ToolOptionTest(unittest.TestCase):
    def setUp(self):
        self.folder = Folder(free_port())
        self.work = tempfile.mkdtemp(prefix="vireloft-user-")

    def tearDown(self):
        self.folder.cleanup()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_version(self):
        r = self.folder.run("-version")
        self.assertEqual(r.returncode, 0)
        with open(os.path.join(KEYS, "..", "..", "shared", "base", "version.h")) as f:
            header = f.read()
        version = re.search(r'kProductVersion\[\] = "([^"]+)"', header).group(1)
        # The build's commit, or its date outside git, tells builds apart.
        self.assertRegex(r.stdout.decode(), r"^Quorvant Vireloft %s\.1-1-1 "
                         r"\((commit [0-9a-f]{12}(\+changes)?|built \d{4}-\d\d-\d\d)\)\n$" % re.escape(version))
        for args in (["-version"], ["--help"], ["-decrypt", "x"], ["-actionGETSTATUS", "-passwordx"], ["-stop"]):
            self.folder.run(*args, timeout=60)
        self.assertEqual(self.folder.log(), "")  # client runs write no service log

    def test_compress_crc_against_python(self):
        plain = b"Some text to compress, " * 200 + bytes(range(256))
        target = os.path.join(self.work, "data.bin")
        with open(target, "wb") as out:
            out.write(plain)
        # A relative operand names a file in the folder the user started in.
        r = self.folder.run("-compressfile", "data.bin", "-crc", cwd=self.work)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(target, "rb") as f:
            packed = f.read()
        cut = packed.rfind(b"CRC1x")
        body = packed[:cut]
        self.assertTrue(body.startswith(b"191605D2"))
        self.assertEqual(packed[cut:], b"CRC1x%04x" % crc32_plain(body))
        with open(target, "wb") as out:
            out.write(body)
        r = self.folder.run("-decompressfile", "data.bin", cwd=self.work)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(subprocess.run(["cmp", "-s", target, "/dev/stdin"], input=plain).returncode, 0)

    def test_unreadable_file_writes_nothing(self):
        target = os.path.join(self.work, "locked.bin")
        with open(target, "wb") as out:
            out.write(b"secret bytes")
        os.chmod(target, 0)
        if os.access(target, os.R_OK):
            self.skipTest("running as root: every file is readable")
        r = self.folder.run("-compressfile", "locked.bin", cwd=self.work)
        self.assertEqual(r.returncode, 1)
        os.chmod(target, 0o600)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"secret bytes")
        self.assertEqual(sorted(os.listdir(self.work)), ["locked.bin"])

    def test_decrypt_openssl_text(self):
        der = public_key_der()
        key = os.path.join(self.work, "public.der")
        with open(key, "wb") as out:
            out.write(der)
        plain = b"Decrypted by the tool 7731"
        cipher = subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey", key,
                                 "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1"],
                                input=plain, capture_output=True, check=True).stdout
        text = "499602D2" + cipher.hex().upper()
        r = self.folder.run("-decrypt", text)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, plain + b"\n")
        self.assertNotIn(plain.decode(), self.folder.log())
        r = self.folder.run("-decrypt", "499602D2" + "00" * len(cipher))
        self.assertEqual(r.returncode, 1)

    def test_decrypt_uses_the_configured_key_folder(self):
        """The key folder the configuration names, as the running service
        would use it, not the one of the current folder."""
        f = self.folder
        shutil.move(f.path("data/keys"), f.path("elsewhere"))
        with open(f.path("vireloft.cfg"), "w", newline="") as out:
            out.write("[Application]\r\nKeyFolder=elsewhere\r\n")
        der = public_key_der()
        key = os.path.join(self.work, "public.der")
        with open(key, "wb") as out:
            out.write(der)
        cipher = subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey", key,
                                 "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1"],
                                input=b"moved keys", capture_output=True, check=True).stdout
        os.makedirs(os.path.join(self.work, "data", "keys"))
        r = f.run("-decrypt", "499602D2" + cipher.hex().upper(), cwd=self.work)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"moved keys\n")

    def test_appisnewer_exit_status(self):
        for a, b, status in (("1.10.0", "1.9.5", 0), ("1.9.5", "1.10.0", 1), ("2.0", "2.0", 1)):
            self.assertEqual(self.folder.run("-appisnewer", a, b).returncode, status, (a, b))

    def test_powershell_without_pwsh(self):
        f = self.folder
        f.env["VIRELOFT_PWSH"] = "/nonexistent/pwsh"
        r = f.run("-powershellpresent")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.startswith(b"Powershell not present"), r.stdout)

    def test_mxlookup_usage(self):
        r = self.folder.run("-mxlookup")
        self.assertEqual(r.stdout, b"Usage: -mxlookup <hostname>\n")
        self.assertEqual(r.returncode, 1)


class ProxyTest(unittest.TestCase):
    """-testproxy through tinyproxy (CERN), dante (SOCKS) and the http_proxy
    variable (Preconfig) to a python http.server, all on 127.0.0.1."""

    def setUp(self):
        self.folder = Folder(free_port())
        self.work = tempfile.mkdtemp(prefix="vireloft-proxy-")
        with open(os.path.join(self.work, "index.html"), "w") as f:
            f.write("<p>proxy page</p>")
        self.web_port, self.http_port, self.socks_port = free_port(), free_port(), free_port()
        self.procs = []
        self.spawn(["/usr/bin/python3", "-m", "http.server", str(self.web_port), "--bind", "127.0.0.1"])
        self.write("tinyproxy.conf", "Port %d\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                   "User nobody\nGroup nogroup\n" % self.http_port)
        self.spawn(["tinyproxy", "-d", "-c", os.path.join(self.work, "tinyproxy.conf")])
        self.write("danted.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = %d\nexternal: 127.0.0.1\n"
                   "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                   "client pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                   "socks pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n" % self.socks_port)
        self.spawn(["danted", "-f", os.path.join(self.work, "danted.conf")])
        for port in (self.web_port, self.http_port, self.socks_port):
            end = time.time() + 20
            while time.time() < end:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.1)

    def spawn(self, argv):
        self.procs.append(subprocess.Popen(argv, cwd=self.work, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))

    def write(self, name, text):
        with open(os.path.join(self.work, name), "w") as f:
            f.write(text)

    def tearDown(self):
        for proc in self.procs:
            stop(proc, 10)
        self.folder.cleanup()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_each_type_through_its_proxy(self):
        f = self.folder
        f.env["http_proxy"] = "http://127.0.0.1:%d" % self.http_port
        f.env["no_proxy"] = ""
        url = "http://127.0.0.1:%d/" % self.web_port
        secret = "Proxy-Secret-99"
        for kind, port in (("CERN", self.http_port), ("SOCKS", self.socks_port), ("Preconfig", 0),
                           ("DIRECT", 0)):
            args = ["-testproxy", "-url", url, "-type", kind]
            if kind != "SOCKS":  # dante here accepts no login
                args += ["-user", "u", "-pass", secret]
            if port:
                args += ["-host", "127.0.0.1", "-port", str(port)]
            r = f.run(*args)
            text = r.stdout.decode()
            self.assertEqual(r.returncode, 0, text)
            self.assertEqual(text.count(" - Success."), 2, text)
            self.assertIn("with password '***'" if kind != "SOCKS" else "(no password specified", text)
        log = f.log()
        self.assertIn("-testproxy commandline option called", log)
        self.assertIn("with password '***'", log)
        self.assertNotIn(secret, log)

    def test_unreachable_proxy_fails(self):
        r = self.folder.run("-testproxy", "-url", "http://127.0.0.1:%d/" % self.web_port, "-type", "CERN",
                            "-host", "127.0.0.1", "-port", str(free_port()))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b" - Failed.", r.stdout)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
