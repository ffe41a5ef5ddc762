#!/usr/bin/python3
"""The web interface module on its test host, driven by curl: the disabled
interface, the log-in page, the help and settings pages, the address import
(checked in the user database with sqlite3) and the counters read through
the control server.

Usage: webui_module_host_test.py WEBUI_HOST DESCRIPTOR SOURCE_ROOT [unittest args]
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webui_host_util import Host, free_port  # noqa: E402

BINARY, DESCRIPTOR, SOURCE = sys.argv[1:4]


def form_token(page):
    m = re.search(r'name="formtoken" value="([0-9a-f]{32})"', page, re.I)
    return m.group(1) if m else None


class NoAreas(unittest.TestCase):
    def test_every_request_gets_501(self):
        host = Host(BINARY, DESCRIPTOR, SOURCE, areas=False)
        try:
            host.start()
            for path in ["/", "/help/?protocol=settings&client=page1", "/settings/", "/img/min.gif",
                         "/?QVT_USER=tester&QVT_PASS=pw"]:
                self.assertEqual(host.curl(path)[0], 501, path)
            self.assertEqual(host.curl("/", "-d", "QVT_USER=tester&QVT_PASS=pw")[0], 501)
            host.stop()
            self.assertIn("Disabling web interface, no web components enabled", host.log())
        finally:
            host.stop()
            host.cleanup()


class WithAreas(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(BINARY, DESCRIPTOR, SOURCE)
        # A style whose file name holds markup.
        with open(cls.host.path("webui/css/<q7 x=\"1\">.css"), "w") as f:
            f.write("body { color: black; }\n")
        cls.host.start()

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        cls.host.cleanup()

    def login(self, user="tester"):
        jar = tempfile.NamedTemporaryFile(dir=self.host.dir, delete=False).name
        status, page = self.host.curl("/", "-d", "QVT_USER=%s&QVT_PASS=pw" % user, jar=jar)
        self.assertEqual(status, 200)
        self.assertIn('name="frmusersettings"', page)
        return jar, page

    def test_root_is_the_login_page_of_the_template(self):
        status, page = self.host.curl("/")
        self.assertEqual(status, 200)
        self.assertIn('id="frmlogin"', page)
        self.assertIn("<title>WebUiHost - Log in</title>", page)
        self.assertIn("name='QVT_PASS'", page)

    def test_style_names_are_escaped(self):
        jar, page = self.login()
        self.assertIn("Dark", page)
        self.assertNotIn("<q7", page)
        self.assertIn("&lt;q7 x=&quot;1&quot;&gt;", page)

    def test_help_texts(self):
        jar, _ = self.login()
        help_file = self.host.path("webui/help.xml")
        with open(help_file, "rb") as f:
            shipped = f.read()
        cases = [
            ("/help/?protocol=settings&client=page1", shipped, ""),
            ("/help/", shipped, "webui/help.xml missing root node"),
            ("/help/?protocol=settings", shipped, "Topic not found"),
            ("/help/?protocol=settings&client=nosuch", shipped, "Topic not found"),
            ("/help/?protocol=nosuch&client=page1", shipped, "Topic not found"),
            ("/help/?protocol=settings&client=page1", None, "Missing webui/help.xml"),
        ]
        try:
            for path, content, error in cases:
                with self.subTest(path=path, present=content is not None):
                    if content is None:
                        os.remove(help_file)
                    status, page = self.host.curl(path, jar=jar)
                    self.assertEqual(status, 200)
                    m = re.search(r'<p class="helperror">(.*?)</p>', page, re.S)
                    self.assertIsNotNone(m, page[:400])
                    self.assertEqual(m.group(1), error)
                    if error == "Topic not found":
                        self.assertIn('<p class="helpsummary">Topic not found</p>', page)
                    if error == "":
                        self.assertIn("<h1>General settings</h1>", page)
            # A parse error: the parser's message, escaped, still with 200.
            with open(help_file, "wb") as f:
                f.write(b"<help><protocol uid=\"a\"><client uid=\"<script>\"></help>")
            status, page = self.host.curl("/help/?protocol=a&client=b", jar=jar)
            self.assertEqual(status, 200)
            m = re.search(r'<p class="helperror">(.*?)</p>', page, re.S)
            self.assertTrue(m and m.group(1), page[:400])
            self.assertNotIn("<script>", m.group(1))
        finally:
            with open(help_file, "wb") as f:
                f.write(shipped)

    def settings(self, jar, token, area, page):
        return self.host.curl("/settings/", "--data-urlencode", "area=" + area, "--data-urlencode",
                              "page=" + page, "-d", "formtoken=" + token, jar=jar)

    def test_settings_pages_and_tabs(self):
        jar, page = self.login()
        token = form_token(page)
        self.assertIsNotNone(token)
        # The first page is the main page's default.
        self.assertIn("General settings", page)
        # The child area's tab shows; the hidden area's does not.
        self.assertIn("fnSettings('child','0')", page)
        self.assertNotIn("fnSettings('hidden','0')", page)
        status, body = self.settings(jar, token, "settings", "0")
        self.assertEqual(status, 200)
        m = re.search(r'<div class="setpage">(.*?)</div>\s*<div class="setbuttons">', body, re.S)
        self.assertIsNotNone(m)
        self.assertEqual(m.group(1).strip(), "")
        status, body = self.settings(jar, token, "settings", "1")
        self.assertIn("General settings", body)
        status, body = self.settings(jar, token, "child", "0")
        self.assertIn('<div id="childsettings">Child settings for tester</div>', body)
        status, body = self.settings(jar, token, "hidden", "0")
        self.assertNotIn("hiddensettings", body)
        status, body = self.settings(jar, token, "nosuch", "3")
        self.assertEqual(status, 200)
        m = re.search(r'<div class="setpage">(.*?)</div>\s*<div class="setbuttons">', body, re.S)
        self.assertEqual(m.group(1).strip(), "")
        # The area comes back into the page escaped.
        status, body = self.settings(jar, token, "\"><script>x</script>", "1")
        self.assertNotIn("<script>x</script>", body)
        self.assertIn("&quot;&gt;&lt;script&gt;x&lt;/script&gt;", body)

    def whitelist(self, user):
        return sorted(self.host.sql(
            "SELECT tabEA.szEAEmail FROM tabUEA JOIN tabEA ON tabEA.uidEA=tabUEA.idUEAEMail "
            "JOIN tabUsers ON tabUsers.uidU=tabUEA.idUEAUser WHERE tabUsers.szUName='%s'" % user))

    def test_address_import(self):
        jar, page = self.login("other")
        token = form_token(page)
        status, form = self.host.curl("/settings/?action=addressimport", jar=jar)
        self.assertEqual(status, 200)
        self.assertIn('name="frmimport"', form)
        self.assertEqual(form_token(form), token)
        fields = ["chk1=1", "addr1=one@example.org", "chk2=1", "addr2=two@example.org",
                  "chk3=1", "addr3=not an address", "chk5=1", "addr5=one@example.org",
                  "chk6=1", "addr7=seven@example.org", "SUBMIT=Import"]
        before = self.whitelist("other")
        # Without the token (and by GET) nothing is stored.
        args = []
        for field in fields:
            args += ["-F", field]
        status, body = self.host.curl("/settings/?action=addressimport&dest=spam", *args, jar=jar)
        self.assertEqual(status, 200)
        self.assertIn('window.opener.document.forms["frmusersettings"].submit();', body)
        self.assertEqual(self.whitelist("other"), before)
        status, body = self.host.curl("/settings/?action=addressimport&dest=spam&SUBMIT=1&formtoken=" + token +
                                      "&chk1=1&addr1=get@example.org", jar=jar)
        self.assertEqual(self.whitelist("other"), before)
        # Another destination only closes the window.
        status, body = self.host.curl("/settings/?action=addressimport&dest=ham", "-F", "formtoken=" + token,
                                      *args, jar=jar)
        self.assertIn("window.close();", body)
        self.assertEqual(self.whitelist("other"), before)
        # With the token, as a multipart post.
        status, body = self.host.curl("/settings/?action=addressimport&dest=spam", "-F", "formtoken=" + token,
                                      *args, jar=jar)
        self.assertEqual(status, 200)
        self.assertIn("window.close();", body)
        self.assertEqual(self.whitelist("other"), sorted(before + ["one@example.org", "two@example.org"]))
        # Again: the duplicates are not added twice.
        self.host.curl("/settings/?action=addressimport&dest=spam", "-F", "formtoken=" + token, *args, jar=jar)
        self.assertEqual(self.whitelist("other"), sorted(before + ["one@example.org", "two@example.org"]))
        self.assertEqual(self.whitelist("tester"), [])


class SessionCookie(unittest.TestCase):
    def cookie_line(self, jar):
        with open(jar) as f:
            return [line.split("\t") for line in f if "\tsecureid\t" in line][0]

    def test_secure_only_on_the_tls_port(self):
        ssl_port = free_port()
        host = Host(BINARY, DESCRIPTOR, SOURCE,
                    extra_config="SslPortEnable=1\r\nSslPort=%d\r\nSslHost=127.0.0.1\r\n" % ssl_port)
        try:
            host.start()
            ready = False
            for _ in range(100):
                try:
                    with socket.create_connection(("127.0.0.1", ssl_port), timeout=1):
                        ready = True
                        break
                except OSError:
                    time.sleep(0.1)
            self.assertTrue(ready)
            tls_jar = os.path.join(host.dir, "tls")
            out = subprocess.run(["curl", "-sk", "-c", tls_jar, "-o", "/dev/null", "-w", "%{http_code}", "-d",
                                  "QVT_USER=tester&QVT_PASS=pw", "https://127.0.0.1:%d/" % ssl_port],
                                 capture_output=True, check=False)
            self.assertEqual(out.stdout, b"200")
            line = self.cookie_line(tls_jar)
            self.assertTrue(line[0].startswith("#HttpOnly_"))
            self.assertEqual(line[3], "TRUE")  # Secure
            plain_jar = os.path.join(host.dir, "plain")
            self.assertEqual(host.curl("/", "-d", "QVT_USER=tester&QVT_PASS=pw", jar=plain_jar)[0], 200)
            self.assertEqual(self.cookie_line(plain_jar)[3], "FALSE")
        finally:
            host.stop()
            host.cleanup()


class RequestDump(unittest.TestCase):
    def test_secrets_are_masked(self):
        host = Host(BINARY, DESCRIPTOR, SOURCE, extra_config="DebugRequests=1\r\n")
        try:
            host.start()
            jar = os.path.join(host.dir, "jar")

            def dumped(*args):
                host.curl(*args, jar=jar)
                self.assertEqual(os.stat(host.path("httprequest.txt")).st_mode & 0o777, 0o600)
                return host.read("httprequest.txt")

            dump = dumped("/", "-d", "QVT_USER=tester&QVT_PASS=Sekrit1")
            self.assertIn("QVT_USER=tester", dump)
            self.assertNotIn("Sekrit1", dump)
            self.assertEqual(host.curl("/", "-d", "QVT_USER=tester&QVT_PASS=pw", jar=jar)[0], 200)
            with open(jar) as f:
                session = [line.split("\t")[6].strip() for line in f if "\tsecureid\t" in line][0]
            status, page = host.curl("/", jar=jar)
            token = form_token(page)
            dump = dumped("/?secureid=" + session + "&QVT_AUTOLOGIN=Auto4Secret", "-d",
                          "formtoken=%s&setusrpasswordold=Old2Secret&setusrpassword=New3Secret"
                          "&setusrpassword2=New3Secret" % token)
            self.assertIn("setusrpasswordold=***", dump)
            for secret in ["Old2Secret", "New3Secret", "Auto4Secret", token, session]:
                self.assertNotIn(secret, dump)
        finally:
            host.stop()
            host.cleanup()


class Counters(unittest.TestCase):
    def test_statistics_match_the_requests(self):
        host = Host(BINARY, DESCRIPTOR, SOURCE)
        try:
            host.start()
            jar = os.path.join(host.dir, "jar")
            requests = 0
            self.assertEqual(host.curl("/", "-d", "QVT_USER=tester&QVT_PASS=bad")[0], 200)
            requests += 1
            self.assertEqual(host.curl("/", "-d", "QVT_USER=tester&QVT_PASS=pw", jar=jar)[0], 200)
            requests += 1
            for _ in range(3):
                self.assertEqual(host.curl("/child/", jar=jar)[0], 200)
                requests += 1
            self.assertEqual(host.curl("/help/?protocol=settings&client=page1", jar=jar)[0], 200)
            requests += 1
            stats = host.statistics()
            self.assertEqual(stats.get("webuirequest"), requests)
            # One failed log-in and one session made.
            self.assertEqual(stats.get("webuilogin"), 2)
            self.assertEqual(stats.get("webuiaccesschild"), 3)
            self.assertEqual(stats.get("webuiaccesshidden"), 0)
        finally:
            host.stop()
            host.cleanup()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
