"""The web interface on a loopback port, driven by curl and python clients.

Usage: webui_proof.py WEBUI_TEST_SERVER FIXTURES

Each test class starts its own webui_test_server over a fresh copy of the
fixture site (so log-in failures, sessions and the file cache start empty)
and stops it at the end. Everything talks to 127.0.0.1 (127.0.0.2 as a
second client address only).
"""

import html
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'testutil'))
from free_ports import free_port  # noqa: E402
from raw_http import exchange  # noqa: E402

SERVER = None
FIXTURES = None

HOSTILE = '"><script>x</script>\'&amp;'
LISTEN_FAILED = 6  # the server's exit status when its port was taken
BIG_BYTES = bytes((i * 7 + 3) % 256 for i in range(150000))


class Site:
    """A copy of the fixture site with a running test server."""

    def __init__(self, expiry=0):
        self.dir = tempfile.mkdtemp(prefix="webui-proof-")
        shutil.copytree(os.path.join(FIXTURES, "site"), self.dir, dirs_exist_ok=True)
        with open(os.path.join(self.dir, "downloads", "big.bin"), "wb") as f:
            f.write(BIG_BYTES)
        self.outside = os.path.join(self.dir, "secret.txt")
        with open(self.outside, "w") as f:
            f.write("secret outside the static folders\n")
        img = os.path.join(self.dir, "webui", "wwwroot", "img")
        os.symlink(self.outside, os.path.join(img, "link.gif"))
        my_img = os.path.join(self.dir, "mywebui", "wwwroot", "img")
        os.makedirs(my_img)
        # A legal override and one that leads outside its folder.
        with open(os.path.join(my_img, "a.gif"), "wb") as f:
            f.write(b"GIF89a-override")
        os.symlink(self.outside, os.path.join(my_img, "min.gif"))
        # Another test may bind the chosen port before the server does; the
        # server then ends with LISTEN_FAILED and another port is tried.
        for _ in range(5):
            self.port = free_port()
            args = [SERVER, self.dir, str(self.port)]
            if expiry:
                args.append(str(expiry))
            self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            line = self.proc.stdout.readline()
            if line.strip() == "ready":
                break
            err = self.proc.stderr.read()
            status = self.proc.wait(timeout=60)
            self.proc.stdout.close()
            self.proc.stderr.close()
            if status != LISTEN_FAILED:
                raise RuntimeError("server did not start (exit %d): %s%s" % (status, line, err))
        else:
            raise RuntimeError("server found no free port: " + err)
        self.refs = {}
        with open(os.path.join(self.dir, "refs.txt")) as f:
            for row in f:
                label, ref = row.split()
                self.refs[label] = ref

    def stop(self):
        """Stops the server; its exit status and sanitizer reports."""
        self.proc.terminate()
        _, err = self.proc.communicate(timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)
        return self.proc.returncode, err

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def curl(self, *args, output="-"):
        """(status, headers text, body bytes) of one curl call."""
        head_file = os.path.join(self.dir, "curl-head.txt")
        cmd = ["curl", "-s", "--max-time", "20", "--path-as-is", "-D", head_file, "-o", output] + list(args)
        out = subprocess.run(cmd, capture_output=True).stdout
        head = ""
        if os.path.exists(head_file):
            with open(head_file, encoding="latin-1") as f:
                head = f.read()
            os.unlink(head_file)
        m = re.match(r"HTTP/1\.\d (\d+)", head)
        return (int(m.group(1)) if m else 0), head, out

    def raw(self, request, source=None):
        """Sends raw bytes; (status, head, body) of the answer read to the close."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=20, source_address=source) as s:
            s.sendall(request)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                end = data.find(b"\r\n\r\n")
                if end >= 0:
                    m = re.search(rb"Content-Length: (\d+)", data[:end])
                    if m and len(data) >= end + 4 + int(m.group(1)):
                        break
        end = data.find(b"\r\n\r\n")
        head = data[:end].decode("latin-1")
        m = re.match(r"HTTP/1\.\d (\d+)", head)
        return (int(m.group(1)) if m else 0), head, data[end + 4:]

    def get(self, path, headers=""):
        return self.raw(("GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (path, headers)).encode("latin-1"))

    def post(self, path, body, headers="", source=None):
        if isinstance(body, str):
            body = body.encode("latin-1")
        req = ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: %d\r\n%s\r\n" % (path, len(body), headers)).encode("latin-1") + body
        return self.raw(req, source)

    def login(self, user="tester", password="pw"):
        """The session cookie value of a log-in by POST."""
        status, head, body = self.post("/", "QVT_USER=%s&QVT_PASS=%s" % (user, password))
        m = re.search(r"Set-Cookie: secureid=([^;\r\n]+)", head)
        if not m:
            raise AssertionError("log-in failed: %d %s" % (status, body[:300]))
        return m.group(1)

    def form_token(self, cookie):
        status, head, body = self.get("/", "Cookie: secureid=%s\r\n" % cookie)
        m = re.search(rb'NAME="formtoken" VALUE="([0-9a-f]{32})"', body)
        if not m:
            raise AssertionError("no form token in page: %r" % body[:500])
        return m.group(1).decode()

    def db_dump(self):
        """The database as SQL text, with the settings blobs as text too."""
        con = sqlite3.connect(os.path.join(self.dir, "users.db"))
        try:
            blobs = [bytes(row[0]).decode("latin-1") for row in con.execute("SELECT acBlob FROM tabFields")
                     if row[0] is not None]
            return "\n".join(str(row) for row in con.iterdump()) + "\n" + "\n".join(blobs)
        finally:
            con.close()

    def display_name(self, user="tester"):
        con = sqlite3.connect(os.path.join(self.dir, "users.db"))
        try:
            row = con.execute("SELECT szUDisp FROM tabUsers WHERE szUName=?", (user,)).fetchone()
            return row[0] if row else None
        finally:
            con.close()

    def log_text(self):
        path = os.path.join(self.dir, "requests.log")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()


def quote(text):
    from urllib.parse import quote as q
    return q(text, safe="")


class SiteTest(unittest.TestCase):
    expiry = 0

    @classmethod
    def setUpClass(cls):
        cls.site = Site(cls.expiry)

    @classmethod
    def tearDownClass(cls):
        status, err = cls.site.stop()
        if status != 0 or "Sanitizer" in err:
            raise AssertionError("server ended with %d: %s" % (status, err[-3000:]))


class LogInTest(SiteTest):
    def test_post_log_in_sets_a_strict_http_only_cookie_and_the_session_is_reused(self):
        status, head, body = self.site.post("/", "QVT_USER=tester&QVT_PASS=pw")
        self.assertEqual(status, 200)
        cookie = re.search(r"Set-Cookie: (.*)\r?", head).group(1)
        self.assertIn("HttpOnly", cookie)
        self.assertIn("SameSite=Strict", cookie)
        self.assertIn("Path=/", cookie)
        self.assertNotIn("Secure", cookie)
        self.assertIn(b"user=[tester]", body)
        value = re.search(r"secureid=([^;]+)", cookie).group(1)
        status, head, body = self.site.get("/", "Cookie: theme=x; secureid=%s; other=y\r\n" % value)
        self.assertEqual(status, 200)
        self.assertIn(b"user=[tester]", body)
        self.assertNotIn("Set-Cookie", head)
        for name in ("X-Frame-Options: SAMEORIGIN", "X-Content-Type-Options: nosniff",
                     "Referrer-Policy: same-origin"):
            self.assertIn(name, head)

    def test_curl_cookie_jar_holds_the_cookie_only_for_a_post(self):
        jar = os.path.join(self.site.dir, "jar")
        jar2 = os.path.join(self.site.dir, "jar2")
        self.site.curl("-c", jar, "-d", "QVT_USER=tester&QVT_PASS=pw", self.site.url("/"))
        with open(jar) as f:
            self.assertRegex(f.read(), r"#HttpOnly_127\.0\.0\.1\s.*\ssecureid\s")
        status, _, body = self.site.curl("-c", jar2, self.site.url("/?QVT_USER=tester&QVT_PASS=pw"))
        self.assertNotIn("secureid", open(jar2).read())
        self.assertNotIn(b"user=[tester]", body)
        # The jar's session is used again.
        status, _, body = self.site.curl("-b", jar, self.site.url("/"))
        self.assertIn(b"user=[tester]", body)

    def test_built_in_page_texts(self):
        cases = [
            ("", None, None),
            ("QVT_USER=tester&QVT_PASS=wrong", "The password specified is incorrect.", "capslock"),
            ("QVT_USER=tester&QVT_PASS=WRONG", "The password specified is incorrect. Is capslock on?", None),
            ("QVT_USER=tester&QVT_PASS=", "The password specified is incorrect.", "capslock"),
            # An unknown user reads as a wrong password, by the caps rule.
            ("QVT_USER=nobody&QVT_PASS=guess", "The password specified is incorrect.", "capslock"),
            ("QVT_USER=nobody&QVT_PASS=Guess", "The password specified is incorrect. Is capslock on?", None),
        ]
        for body, text, absent in cases:
            with self.subTest(body=body):
                status, head, page = self.site.post("/builtin/", body) if body else self.site.get("/builtin/")
                self.assertEqual(status, 401)
                self.assertNotIn("\nContent-Type", head)
                page = page.decode("latin-1")
                self.assertIn("<!--No template specified-->", page)
                self.assertNotIn("does not exist", page)
                self.assertIn("<FORM ACTION='/builtin/' METHOD=POST>", page)
                if text:
                    self.assertIn(text, page)
                else:
                    self.assertRegex(page, r"<!--No template specified--><FORM")
                if absent:
                    self.assertNotIn(absent, page)
        log = self.site.log_text()
        self.assertIn("User 'nobody' attempted to log in via HTTP", log)

    def test_stale_cookie_with_a_valid_variable_asks_to_log_in_again(self):
        live = self.site.login()
        status, _, page = self.site.get("/builtin/?secureid=%s" % live, "Cookie: secureid=c3RhbGUxMjMsMTIz\r\n")
        self.assertEqual(status, 401)
        self.assertIn(b"The session is invalid or has expired.", page)
        # The variable alone still works.
        status, _, page = self.site.get("/builtin/?secureid=%s" % live)
        self.assertEqual(status, 200)
        self.assertIn(b"user=[tester]", page)

    def test_malformed_ids_count_as_no_session(self):
        for headers, path, expected in [
            ("Cookie: secureid=%s\r\n" % ("A" * 600), "/builtin/", b"invalid or has expired"),
            ("Cookie: secureid=\r\n", "/builtin/", b"invalid or has expired"),
            ("", "/builtin/?secureid=%%00%%0d%%0a", b"invalid or has expired"),
            ("", "/builtin/?secureid=" + "B" * 600, b"invalid or has expired"),
        ]:
            with self.subTest(headers=headers[:30], path=path[:40]):
                status, _, page = self.site.get(path, headers)
                self.assertEqual(status, 401)
                self.assertIn(expected, page)

    def test_keepalive_answers_200_with_an_empty_body(self):
        cookie = self.site.login()
        status, head, body = self.site.get("/?action=keepalive", "Cookie: secureid=%s\r\n" % cookie)
        self.assertEqual(status, 200)
        self.assertEqual(body, b"")
        self.assertIn("Content-Length: 0", head)

    def test_anonymous_verification_session_cannot_open_the_root(self):
        status, _, page = self.site.get("/public/")
        self.assertEqual(status, 200)
        anon = re.search(rb'name="secureid" value="([^"]+)"', page).group(1).decode()
        for headers, path in [("", "/?secureid=%s" % anon), ("Cookie: secureid=%s\r\n" % anon, "/")]:
            status, _, page = self.site.get(path, headers)
            self.assertEqual(status, 200)
            self.assertIn(b"QVT_USER", page)
            self.assertNotIn(b"user=[", page)

    def test_credentials_with_an_anonymous_session_log_in_and_drop_it(self):
        _, _, page = self.site.get("/public/")
        anon = re.search(rb'name="secureid" value="([^"]+)"', page).group(1).decode()
        status, head, page = self.site.post("/", "secureid=%s&QVT_USER=tester&QVT_PASS=pw" % anon)
        self.assertIn(b"user=[tester]", page)
        self.assertIn("Set-Cookie: secureid=", head)
        status, _, page = self.site.get("/public/?peek=1&secureid=%s" % anon)
        self.assertNotIn(anon.encode(), page)

    def test_logout_expires_the_cookie_and_ends_the_session(self):
        cookie = self.site.login()
        status, head, page = self.site.get("/?action=logout", "Cookie: secureid=%s\r\n" % cookie)
        self.assertIn("Set-Cookie: secureid=; Path=/; Max-Age=0", head)
        self.assertIn(b"QVT_USER", page)
        self.assertIn(b'<p class="err"></p>', page)
        status, _, page = self.site.get("/", "Cookie: secureid=%s\r\n" % cookie)
        self.assertNotIn(b"user=[tester]", page)

    def test_log_in_template_shows_the_error_option_of_the_code(self):
        cases = [
            ("QVT_USER=tester&QVT_PASS=bad", b"Wrong password"),
            ("QVT_USER=tester&QVT_PASS=Bad", b"Caps lock on"),
            ("QVT_USER=ghost&QVT_PASS=bad", b"Wrong password"),
        ]
        for body, option in cases:
            with self.subTest(body=body):
                status, _, page = self.site.post("/", body)
                self.assertEqual(status, 200)
                self.assertIn(b'<p class="err">' + option + b"</p>", page)
        _, _, page = self.site.get("/")
        self.assertIn(b'<p class="err"></p>', page)
        _, _, page = self.site.get("/?secureid=bm9uZSwx")
        self.assertIn(b'<p class="err">Session expired</p>', page)


class AutoLoginTest(SiteTest):
    def test_log_in_text_carries_a_token_that_a_password_change_replaces(self):
        cookie = self.site.login()
        headers = "Cookie: secureid=%s\r\n" % cookie
        _, _, page = self.site.get("/", headers)
        text = re.search(rb"autologin=\[([^\]]*)\]", page).group(1).decode()
        self.assertTrue(text)
        self.assertNotIn("pw", text)
        status, head, page = self.site.get("/?QVT_AUTOLOGIN=%s" % text)
        self.assertIn(b"user=[tester]", page)
        self.assertIn("Set-Cookie: secureid=", head)
        token = self.site.form_token(cookie)
        self.site.post("/", "setusrpassword=new2&setusrpasswordold=pw&formtoken=" + token, headers)
        status, head, page = self.site.get("/?QVT_AUTOLOGIN=%s" % text)
        self.assertNotIn(b"user=[tester]", page)
        self.assertNotIn("Set-Cookie: secureid=", head)

    def test_password_reminder_of_the_base_page_writes_one_head(self):
        status, head, page = self.site.post("/", "actionvar=readviseemail&QVT_USER=tester")
        self.assertEqual(status, 200)
        self.assertIn(b'<p class="err">No reminder</p>', page)
        self.assertNotIn(b"HTTP/1.", page)
        self.assertIn("User tester requested a password readvisal", self.site.log_text())


class RefreshTest(SiteTest):
    expiry = 3

    def test_rfrsh_by_variable_leaves_the_session_idle_by_cookie_it_does_not(self):
        by_variable = self.site.login()
        by_cookie = self.site.login()
        time.sleep(2)
        self.site.get("/?prm=rfrsh&secureid=%s" % by_variable)
        self.site.get("/?prm=rfrsh", "Cookie: secureid=%s\r\n" % by_cookie)
        time.sleep(2.5)
        _, _, page = self.site.get("/builtin/?secureid=%s" % by_variable)
        self.assertIn(b"The session is invalid or has expired.", page)
        _, _, page = self.site.get("/builtin/", "Cookie: secureid=%s\r\n" % by_cookie)
        self.assertIn(b"user=[tester]", page)


class ThrottleTest(SiteTest):
    def test_eleventh_failure_is_held_back_by_address_only(self):
        for i in range(10):
            status, _, page = self.site.post("/", "QVT_USER=tester&QVT_PASS=nope%d" % i)
            self.assertEqual(status, 200, i)
            self.assertIn(b"Wrong password", page)
        status, head, page = self.site.post("/", "QVT_USER=tester&QVT_PASS=nope")
        self.assertEqual(status, 429)
        self.assertRegex(head, r"Retry-After: \d+")
        self.assertIn(b"Too many failed log-ins", page)
        # Even the right password is not checked from this address now.
        status, head, _ = self.site.post("/", "QVT_USER=tester&QVT_PASS=pw")
        self.assertEqual(status, 429)
        self.assertNotIn("Set-Cookie", head)
        # Another address still logs in.
        jar = os.path.join(self.site.dir, "jar-other")
        status, head, page = self.site.curl("--interface", "127.0.0.2", "-c", jar, "-d",
                                            "QVT_USER=tester&QVT_PASS=pw", self.site.url("/"))
        self.assertEqual(status, 200)
        self.assertIn(b"user=[tester]", page)
        self.assertIn("secureid", open(jar).read())
        self.assertEqual(self.site.log_text().count("Too many failed log-ins"), 1)


class ChangesTest(SiteTest):
    def setUp(self):
        self.cookie = self.site.login()
        self.headers = "Cookie: secureid=%s\r\n" % self.cookie
        self.token = self.site.form_token(self.cookie)

    def test_display_name_changes_only_with_the_token_by_post(self):
        before = self.site.display_name()
        refused = [
            ("post without token", lambda: self.site.post("/", "setusrfieldd=Evil1", self.headers)),
            ("post with a wrong token",
             lambda: self.site.post("/", "setusrfieldd=Evil2&formtoken=" + "0" * 32, self.headers)),
            ("get with token",
             lambda: self.site.get("/?setusrfieldd=Evil3&formtoken=%s" % self.token, self.headers)),
            ("discard",
             lambda: self.site.post("/", "discard=1&setusrfieldd=Evil4&formtoken=" + self.token, self.headers)),
        ]
        for name, send in refused:
            with self.subTest(name):
                send()
                self.assertEqual(self.site.display_name(), before)
        self.assertIn("without a valid form token ignored", self.site.log_text())
        self.site.post("/", "setusrfieldd=New&formtoken=" + self.token, self.headers)
        self.assertEqual(self.site.display_name(), "New")

    def test_protected_and_malformed_settings_are_refused(self):
        for body in ["setusrfieldp=hacked", "setusrfieldalias=victim%40evil.example",
                     "setusrfieldspamalias=victim%40evil.example", "setusrfieldmboxquota=999999",
                     "setusrfieldautologintoken=forged", "setusrfieldbad%20name=evil.example",
                     "adduserfielddatanote=1&adduserfieldvaluenote=a%0d%0aevil.example%3dx",
                     "setuserdatewhenDay=31&setuserdatewhenMonth=2&setuserdatewhenYear=2024",
                     "setuserdatewhenDay=x1&setuserdatewhenMonth=1&setuserdatewhenYear=2024",
                     "setuserdatewhenDay=1&setuserdatewhenMonth=13&setuserdatewhenYear=2024"]:
            with self.subTest(body=body):
                self.site.post("/", body + "&formtoken=" + self.token, self.headers)
                dump = self.site.db_dump()
                self.assertNotIn("evil.example", dump)
                self.assertNotIn("hacked", dump)
                self.assertNotIn("forged", dump)
                self.assertNotIn("999999", dump)
                self.assertNotIn("when=", dump)
        # The password stayed.
        self.site.login("tester", "pw")

    def test_password_change_needs_the_old_password(self):
        status, _, page = self.site.post(
            "/", "setusrpassword=next1&setusrpassword2=next1&formtoken=" + self.token, self.headers)
        self.assertIn(b"pwerr=[old password wrong]", page)
        status, _, page = self.site.post(
            "/", "setusrpassword=next1&setusrpassword2=next2&setusrpasswordold=pw&formtoken=" + self.token,
            self.headers)
        self.assertIn(b"pwerr=[differ]", page)
        status, _, page = self.site.post("/", "setusrpassword=&setusrpasswordold=pw&formtoken=" + self.token,
                                         self.headers)
        self.assertIn(b"pwerr=[empty]", page)
        self.site.login("tester", "pw")
        status, _, page = self.site.post(
            "/", "setusrpassword=next1&setusrpassword2=next1&setusrpasswordold=pw&formtoken=" + self.token,
            self.headers)
        self.assertIn(b"pwerr=[]", page)
        self.site.login("tester", "next1")
        self.site.post("/", "setusrpassword=pw&setusrpasswordold=next1&formtoken=" + self.token, self.headers)
        self.site.login("tester", "pw")

    def test_list_and_date_settings(self):
        self.site.post("/", "adduserfielddatanote.x=3&adduserfieldvaluenote=one&formtoken=" + self.token,
                       self.headers)
        self.site.post("/", "adduserfielddatanote=Add&adduserfieldvaluenote=two&formtoken=" + self.token,
                       self.headers)
        _, _, page = self.site.get("/", self.headers)
        self.assertIn(b"field=[one,two]", page)
        self.site.post("/", "deleteuserfielddatanote=Del&userdatalistnote=one&formtoken=" + self.token,
                       self.headers)
        _, _, page = self.site.get("/", self.headers)
        self.assertIn(b"field=[two]", page)
        self.site.post("/", "setuserdatedayDay=29&setuserdatedayMonth=2&setuserdatedayYear=2024&formtoken="
                       + self.token, self.headers)
        self.assertRegex(self.site.db_dump(), r"day=(2/29|29/2)/2024")


class EscapingTest(SiteTest):
    def test_hostile_value_is_escaped_at_every_place(self):
        cookie = self.site.login()
        headers = "Cookie: secureid=%s\r\n" % cookie
        token = self.site.form_token(cookie)
        # The settings text cannot hold an odd number of quotes: the user
        # field gets one more, the display name the value itself.
        field_value = "x" + HOSTILE + '"'
        self.site.post("/", "setusrfieldnote=%s&setusrfieldd=%s&formtoken=%s"
                       % (quote(field_value), quote(HOSTILE), token), headers)
        escaped = html.escape(HOSTILE, quote=True).encode()
        stripped = html.escape(re.sub(r"[<>'\"]", "", HOSTILE), quote=True).encode()
        _, _, page = self.site.post("/?probe=%s" % quote(HOSTILE), "probe=%s" % quote(HOSTILE), headers)
        self.assertIn(b"req=[" + escaped + b"]", page)
        self.assertIn(b"post=[" + escaped + b"]", page)
        self.assertIn(b"field=[" + html.escape(field_value, quote=True).encode() + b"]", page)
        self.assertIn(b"display=[" + escaped + b"]", page)
        self.assertNotIn(b"<script>x", page)
        # The log-in tokens.
        _, _, page = self.site.post("/", "QVT_USER=%s&QVT_PASS=x" % quote(HOSTILE))
        self.assertIn(b"value='" + stripped + b"'", page)
        self.assertNotIn(b"<script>x", page)
        path = "/%22%3E%3Cscript%3E'x"
        _, _, page = self.site.get(path)
        self.assertIn(b"url=[" + html.escape(path, quote=True).encode() + b"]", page)
        raw_path = "/x'\"><b>"
        _, _, page = self.site.get("/builtin" + raw_path)
        self.assertIn(b"ACTION='" + html.escape("/builtin" + raw_path, quote=True).encode() + b"'", page)
        self.assertIn(b"VALUE='" + html.escape("/builtin" + raw_path, quote=True).encode() + b"'", page)
        self.assertNotIn(b"<b>", page)

    def test_url_prefix_accepts_only_plain_paths(self):
        for prefix, shown in [("/admin", "/admin"), ("/a/b.c_~-", "/a/b.c_~-"), ("//evil.example", ""),
                              ('"><script>', ""), ("http:x", ""), ("/HTTPx", ""), ("/a@b", ""),
                              ("javascript:alert(1)", ""), ("/a b", "")]:
            with self.subTest(prefix=prefix):
                _, _, page = self.site.get("/public/?wuiprf=%s" % quote(prefix))
                self.assertIn(("prefix=[%s]" % shown).encode(), page)


class StaticFilesTest(SiteTest):
    hostile = [
        "/img/%2e%2e/%2e%2e/%2e%2e/secret.txt",
        "/img/%2e%2e%2f%2e%2e%2f%2e%2e%2fsecret.txt",
        "/img/..%5c..%5c..%5csecret.txt",
        "/img/%5c..%5c..%5c..%5csecret.txt",
        "/img/../../../secret.txt",
        "/img/min.gif%00.txt",
        "/img/%00",
        "/img/link.gif",
        "/img/missing.gif",
        "/img/",
        "/css/../../../users.db",
        "/img/%252e%252e/%252e%252e/secret.txt",
    ]

    def test_hostile_paths_are_refused(self):
        for path in self.hostile:
            with self.subTest(path=path):
                status, _, body = self.site.get(path, "Cookie: secureid=none\r\n")
                self.assertIn(status, (404, 405), path)
                self.assertNotIn(b"secret outside", body)
                self.assertNotIn(b"SQLite", body)

    def test_legal_files_are_byte_equal(self):
        root = os.path.join(self.site.dir, "webui", "wwwroot")
        for path, file in [("/img/min.gif", "img/min.gif"), ("//img///min.gif", "img/min.gif"),
                           ("/scr/webui.js", "scr/webui.js"), ("/css/default.css", "css/default.css"),
                           ("/img/min.gif#frag", "img/min.gif")]:
            with self.subTest(path=path):
                out = os.path.join(self.site.dir, "fetched")
                status, head, _ = self.site.curl(self.site.url(path), output=out)
                self.assertEqual(status, 200)
                self.assertEqual(subprocess.run(["cmp", out, os.path.join(root, file)]).returncode, 0)
        # The override folder wins when its file stays inside it.
        status, _, body = self.site.get("/img/a.gif")
        self.assertEqual(body, b"GIF89a-override")
        status, _, body = self.site.get("/img/min.gif")
        self.assertNotIn(b"secret", body)
        self.assertTrue(body.startswith(b"GIF89a"))

    def test_large_file_streams_without_entering_the_cache(self):
        big = os.path.join(self.site.dir, "webui", "wwwroot", "img", "large.bin")
        data = bytes((i * 13 + 5) % 251 for i in range(5 * 1024 * 1024))
        with open(big, "wb") as f:
            f.write(data)
        _, _, before = self.site.get("/public/?cache=1")
        status, head, body = self.site.get("/img/large.bin")
        self.assertEqual(status, 200)
        self.assertEqual(body, data)
        _, _, after = self.site.get("/public/?cache=1")
        self.assertEqual(before.split(b" ")[:2], after.split(b" ")[:2])

    def test_if_modified_since(self):
        status, head, _ = self.site.get("/img/min.gif")
        modified = re.search(r"Last-Modified: (.*)\r?", head).group(1).strip()
        status, _, _ = self.site.get("/img/min.gif", "If-Modified-Since: %s\r\n" % modified)
        self.assertEqual(status, 200)
        status, _, _ = self.site.get("/img/min.gif", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n")
        self.assertEqual(status, 304)

    def test_same_refusals_as_nginx(self):
        if not os.access("/usr/sbin/nginx", os.X_OK):
            self.skipTest("nginx missing")
        folder = os.path.join(self.site.dir, "nginx")
        os.makedirs(os.path.join(folder, "tmp"))
        port = free_port()
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            if os.geteuid() == 0:
                f.write("user root;\n")
            f.write("worker_processes 1;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                    "events { worker_connections 64; }\nhttp {\n access_log off;\n"
                    " client_body_temp_path %s/tmp/b; proxy_temp_path %s/tmp/p; fastcgi_temp_path %s/tmp/f;\n"
                    " uwsgi_temp_path %s/tmp/u; scgi_temp_path %s/tmp/s;\n"
                    " server { listen 127.0.0.1:%d; location / { root %s; } }\n}\n"
                    % ((folder,) * 7 + (port, os.path.join(self.site.dir, "webui", "wwwroot"))))
        nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", folder, "-c", conf, "-g", "daemon off;"])
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            for path in self.hostile + ["/img/min.gif", "/img//min.gif"]:
                with self.subTest(path=path):
                    answer = exchange(port, ("GET %s HTTP/1.0\r\n\r\n" % path).encode())
                    theirs = int(answer.split()[1]) if answer else 400
                    ours, _, _ = self.site.get(path)
                    if theirs >= 400:
                        self.assertGreaterEqual(ours, 400)
        finally:
            nginx.terminate()
            nginx.wait(timeout=30)

    def test_missing_paths_leave_the_cache_unchanged(self):
        self.site.get("/img/min.gif")
        _, _, before = self.site.get("/public/?cache=1")
        for i in range(10000):
            self.site.get("/img/missing-%d.gif" % i)
        _, _, after = self.site.get("/public/?cache=1")
        # The cache and the page's memory figure stay as they were.
        self.assertEqual(before.split(b" ")[:2], after.split(b" ")[:2])
        self.assertRegex(after, rb"cache=[1-9]\d*,\d+ memory=\d+")


class DownloadTest(SiteTest):
    def test_downloads(self):
        cookie = self.site.login()
        headers = "Cookie: secureid=%s\r\n" % cookie
        status, head, body = self.site.get("/?act=binfile&prm=%s" % quote(self.site.refs["big"]), headers)
        self.assertEqual(status, 200)
        self.assertEqual(body, BIG_BYTES)
        self.assertIn('Content-Disposition: attachment; filename="big.bin"', head)
        self.assertIn("X-Content-Type-Options: nosniff", head)
        self.assertIn("Content-Security-Policy: sandbox", head)
        status, head, body = self.site.get("/?act=binfile&prm=%s" % quote(self.site.refs["quoted"]), headers)
        # The store hands the name out with its quote as an apostrophe; the
        # line break became one blank.
        self.assertIn('filename="a\'b c"\r\n', head)
        self.assertEqual(body, b"small download\n")
        status, head, body = self.site.get("/?act=binfile&prm=%s" % quote(self.site.refs["html"]), headers)
        self.assertIn("Content-Security-Policy: sandbox", head)
        self.assertIn("X-Content-Type-Options: nosniff", head)
        for bad in ["../../etc/passwd", "%00", "A" * 300]:
            with self.subTest(reference=bad):
                status, _, _ = self.site.get("/?act=binfile&prm=%s" % quote(bad), headers)
                self.assertEqual(status, 500)
        # Without a log-in the download is not served.
        status, _, body = self.site.get("/?act=binfile&prm=%s" % quote(self.site.refs["big"]))
        self.assertNotEqual(body, BIG_BYTES)


class VerificationTest(SiteTest):
    def test_image_from_the_rendered_tag_and_one_try_per_code(self):
        status, _, page = self.site.get("/public/")
        session = re.search(rb'name="secureid" value="([^"]+)"', page).group(1).decode()
        src = html.unescape(re.search(rb'src="([^"]+)"', page).group(1).decode())
        status, head, png = self.site.get(src if src.startswith("/") else "/public/" + src)
        self.assertEqual(status, 200)
        self.assertIn("Content-Type: image/png", head)
        path = os.path.join(self.site.dir, "code.png")
        with open(path, "wb") as f:
            f.write(png)
        self.assertEqual(subprocess.run(["pngcheck", "-q", path]).returncode, 0)
        from PIL import Image
        image = Image.open(path).convert("RGB")
        self.assertEqual(image.size, (120, 32))
        self.assertTrue(all(r == g == b for r, g, b in image.getdata()))
        _, _, peek = self.site.get("/public/?peek=1&secureid=%s" % session)
        code = peek.decode().split("code=")[1]
        self.assertEqual(len(code), 6)
        _, _, answer = self.site.post("/public/", "secureid=%s&vrfycode=%s" % (session, code.upper()))
        self.assertIn(b"verified=1", answer)
        _, _, answer = self.site.post("/public/", "secureid=%s&vrfycode=%s" % (session, code))
        self.assertIn(b"verified=0", answer)
        status, _, _ = self.site.get(src if src.startswith("/") else "/public/" + src)
        self.assertEqual(status, 404)

    def test_anonymous_sessions_are_capped(self):
        for _ in range(1100):
            self.site.get("/public/")
        _, _, stats = self.site.get("/public/?cache=1")
        sessions = int(re.search(rb"sessions=(\d+)", stats).group(1))
        self.assertLessEqual(sessions, 1000)
        cookie = self.site.login()
        for _ in range(1100):
            self.site.get("/public/")
        _, _, page = self.site.get("/", "Cookie: secureid=%s\r\n" % cookie)
        self.assertIn(b"user=[tester]", page)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv[1])
    FIXTURES = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
