#!/usr/bin/python3
"""The reports module in the real vireloft binary: an issue published by the
housekeeping tick, the REPORT actions over HTTP with curl --digest, their
replies checked with xmllint, and hostile uids that must read and delete
nothing. Every peer listens on 127.0.0.1.

Usage: reports_process_test.py VIRELOFT DESCRIPTOR KEYFOLDER [unittest args]
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'testutil'))
from free_ports import free_port  # noqa: E402
from service_run import control_curl, control_request as request, stop, wait_until  # noqa: E402

BINARY, DESCRIPTOR, KEYS = sys.argv[1:4]
PASSWORD = "pw"
TEMPLATE = ("<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML//EN\"><html><head><title><?QVT_REPORT_UID?></title>"
            "</head><body><p>Issue <?QVT_REPORT_TIMEUTC?> of <?QVT_REPORT_UID?>: <?QVT_STAT_ReportsIssued?>"
            " issued</p></body></html>\n")


def curl(port, query):
    return control_curl(port, query, PASSWORD)


def wait_for(predicate, timeout=60, step=0.2):
    return wait_until(predicate, timeout, step)


def xmllint(text, html=False):
    with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False, encoding="latin-1") as f:
        f.write(text)
        name = f.name
    try:
        args = ["xmllint", "--noout"] + (["--html"] if html else []) + [name]
        result = subprocess.run(args, capture_output=True, check=False)
        return result.returncode == 0 and not result.stderr, result.stderr.decode("latin-1")
    finally:
        os.unlink(name)


def folder_digest(top):
    """sha256 of every file outside the folders the service writes as it runs."""
    digest = {}
    for folder, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if d not in ("logs", "stats", "temp")]
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                digest[os.path.relpath(path, top)] = hashlib.sha256(f.read()).hexdigest()
    return digest


class ReportsProcessTest(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="vireloft-reports-")
        # Cleanups run even when the set-up fails, last added first.
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.makedirs(os.path.join(self.dir, "cfgml"))
        os.makedirs(os.path.join(self.dir, "reports", "templates"))
        shutil.copy(BINARY, os.path.join(self.dir, "vireloft"))
        shutil.copy(DESCRIPTOR, os.path.join(self.dir, "cfgml", "vireloft.cfgml"))
        shutil.copytree(KEYS, os.path.join(self.dir, "data", "keys"))
        self.write("reports/templates/weekly.tmpl", TEMPLATE)
        self.write("x", "sentinel beside the reports folder\n")
        # A plain start with the configuration file alone: the reports load
        # from it, with no reconfiguration after the start.
        self.write("vireloft.cfg",
                   "[Service]\r\nPort=%d\r\n[Administrator]\r\nPassword=%s\r\n[Reports]\r\n"
                   "Report0Enable=Yes\r\nReport0UID=weekly\r\nReport0Name=Weekly\r\nReport0Template=weekly\r\n"
                   "Report0Period=HalfHour\r\n"
                   "Report1Enable=Yes\r\nReport1UID=named\r\nReport1Name=A & \"B\" <C>\r\n"
                   "Report1Template=weekly\r\nReport1Period=HalfHour\r\n"
                   "Report2Enable=No\r\nReport2UID=off\r\nReport2Template=weekly\r\n" % (self.port, PASSWORD))
        environment = dict(os.environ)
        environment.pop("NOTIFY_SOCKET", None)
        self.proc = subprocess.Popen(["./vireloft"], cwd=self.dir, env=environment, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_service)
        self.assertTrue(wait_for(lambda: self.answers() or self.proc.poll() is not None))
        self.assertIsNone(self.proc.poll())
        self.assertTrue(wait_for(lambda: curl(self.port, "action=GETSTATUS")[0] == 200, 30))

    def stop_service(self):
        stop(self.proc, 60)

    def write(self, name, text):
        with open(os.path.join(self.dir, name), "w", newline="") as f:
            f.write(text)

    def answers(self):
        try:
            return request(self.port, "action=GETSTATUS")[0] in (200, 401)
        except OSError:
            return False

    def issues(self, uid):
        status, body = curl(self.port, "action=REPORTGET&uid=" + uid)
        return [part.split('"')[1] for part in body.split("<issue uid=")[1:]] if status == 200 else []

    def test_actions_and_hostile_uids(self):
        weekly = wait_for(lambda: self.issues("weekly"))
        self.assertTrue(weekly)
        self.assertTrue(wait_for(lambda: self.issues("named")))
        self.assertTrue(os.path.exists(os.path.join(self.dir, "reports", "data",
                                                    "report_weekly_%s.dat" % weekly[0])))

        for query in ["action=REPORTLIST", "action=REPORTGET&uid=weekly", "action=REPORTGET&uid=named",
                      "action=REPORTISSUELIST", "action=REPORTISSUELIST&uid=named"]:
            status, body = curl(self.port, query)
            self.assertEqual(status, 200, query)
            ok, errors = xmllint(body)
            self.assertTrue(ok, "%s: %s\n%s" % (query, errors, body))
        status, body = curl(self.port, "action=REPORTLIST")
        self.assertIn('uid="named"', body)
        self.assertIn("&lt;C&gt;", body)
        self.assertNotIn('uid="off"', body)

        status, body = curl(self.port, "action=REPORTISSUEGET&uid=weekly_" + weekly[0])
        self.assertEqual(status, 200)
        self.assertIn("Issue %d of weekly" % int(weekly[0], 16), body)
        ok, errors = xmllint(body, html=True)
        self.assertTrue(ok, errors)

        before = folder_digest(self.dir)
        for action, uid, code in [
                ("REPORTISSUEGET", "weekly_..%2F..%2Fvireloft", 400),
                ("REPORTISSUEGET", "weekly_", 400),
                ("REPORTISSUEGET", "weekly_zz", 400),
                ("REPORTISSUEGET", "x_4f000000", 500),
                ("REPORTISSUEGET", "weekly_4f000000,../x", 400),
                ("REPORTISSUEDELETE", "weekly_..%2F..%2Fvireloft", 400),
                ("REPORTISSUEDELETE", "weekly_", 400),
                ("REPORTISSUEDELETE", "weekly_zz", 400),
                ("REPORTISSUEDELETE", "weekly_4f000000,../x", 400),
                ("REPORTISSUEDELETE", "weekly_%s,../x" % weekly[0], 400),
                ("REPORTNOSUCH", "weekly", 501)]:
            status, body = curl(self.port, "action=%s&uid=%s" % (action, uid))
            self.assertEqual(status, code, (action, uid, body))
            self.assertNotIn("sentinel", body)
        self.assertEqual(folder_digest(self.dir), before)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
