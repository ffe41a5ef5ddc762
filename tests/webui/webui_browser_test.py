#!/usr/bin/python3
"""The web interface in a real browser (Debian's chromium through selenium)
on the test host: log-in, the child area, help, style and display name,
the address import window, a password change, log-out, the session cookie,
the verification image and a forged cross-site post from a page served on
127.0.0.2. Screenshots of five pages go to SHOTS and are checked with
pngcheck.

Usage: webui_browser_test.py WEBUI_HOST DESCRIPTOR SOURCE_ROOT SHOTS [unittest args]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import NoSuchElementException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webui_host_util import Host, free_port  # noqa: E402

BINARY, DESCRIPTOR, SOURCE, SHOTS = sys.argv[1:5]
WAIT = 20


class BrowserWalk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(BINARY, DESCRIPTOR, SOURCE)
        cls.host.start()
        cls.profile = tempfile.mkdtemp(prefix="vireloft-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1200,900",
                    "--user-data-dir=" + cls.profile, "--no-first-run", "--disable-dev-shm-usage"]:
            options.add_argument(arg)
        cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        cls.driver.set_page_load_timeout(WAIT)
        os.makedirs(SHOTS, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.host.stop()
        cls.host.cleanup()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def shot(self, name):
        path = os.path.join(SHOTS, name + ".png")
        self.assertTrue(self.driver.save_screenshot(path))
        result = subprocess.run(["pngcheck", path], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def wait(self, predicate):
        return WebDriverWait(self.driver, WAIT).until(lambda d: predicate(d))

    def display_name(self, user):
        return self.host.sql("SELECT szUDisp FROM tabUsers WHERE szUName='%s'" % user)

    def whitelist(self, user):
        return sorted(self.host.sql(
            "SELECT tabEA.szEAEmail FROM tabUEA JOIN tabEA ON tabEA.uidEA=tabUEA.idUEAEMail "
            "JOIN tabUsers ON tabUsers.uidU=tabUEA.idUEAUser WHERE tabUsers.szUName='%s'" % user))

    def stylesheet(self):
        return self.driver.find_element(By.CSS_SELECTOR, "link[rel=stylesheet]").get_attribute("href")

    def log_in(self, password="pw"):
        d = self.driver
        d.get(self.host.base + "/")
        d.find_element(By.NAME, "QVT_USER").send_keys("tester")
        d.find_element(By.NAME, "QVT_PASS").send_keys(password)
        d.find_element(By.NAME, "QVT_LOGIN").click()
        self.wait(lambda d: d.find_elements(By.NAME, "frmusersettings"))

    def save_settings(self):
        self.driver.find_element(By.ID, "btnsave").click()
        self.wait(lambda d: d.find_elements(By.NAME, "frmusersettings"))

    def test_walk(self):
        d = self.driver
        d.get(self.host.base + "/")
        self.assertTrue(d.find_elements(By.ID, "frmlogin"))
        self.shot("login")
        self.log_in()
        self.shot("main")

        # The session cookie: HttpOnly, SameSite=Strict, not visible to scripts.
        cookie = d.get_cookie("secureid")
        self.assertIsNotNone(cookie)
        self.assertTrue(cookie["httpOnly"])
        self.assertEqual(cookie.get("sameSite"), "Strict")
        self.assertNotIn("secureid", d.execute_script("return document.cookie"))

        # The child area by its tab; its verification picture loads at 120x32.
        d.find_element(By.CSS_SELECTOR, "a[href*='child/']").click()
        self.wait(lambda d: d.find_elements(By.ID, "counter"))
        self.assertIn("Child", d.title)

        # A help topic.
        d.get(self.host.base + "/")
        href = d.find_element(By.CSS_SELECTOR, "a.helplink").get_attribute("href")
        d.get(href)
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "p.helperror").text, "")
        self.assertIn("General settings", d.find_element(By.TAG_NAME, "h1").text)
        self.shot("help")

        # Style and display name.
        d.get(self.host.base + "/")
        before = self.stylesheet()
        select = Select(d.find_element(By.CSS_SELECTOR, "fieldset select"))
        choice = [o.text for o in select.options if o.text != "Default"][0]
        select.select_by_visible_text(choice)
        name = d.find_element(By.ID, "setusrfieldd")
        name.clear()
        name.send_keys("Browser Tester")
        self.save_settings()
        self.assertNotEqual(self.stylesheet(), before)
        self.assertIn(choice.lower(), self.stylesheet().lower())
        self.assertEqual(self.display_name("tester"), ["Browser Tester"])
        self.shot("settings")

        # Two addresses through the import window; it closes and the frame
        # is posted again.
        main = d.current_window_handle
        d.find_element(By.ID, "btnimport").click()
        self.wait(lambda d: len(d.window_handles) == 2)
        popup = [h for h in d.window_handles if h != main][0]
        d.switch_to.window(popup)
        self.wait(lambda d: d.find_elements(By.NAME, "addr1"))
        d.find_element(By.NAME, "addr1").send_keys("first@example.org")
        d.find_element(By.NAME, "addr2").send_keys("second@example.org")
        self.shot("import")
        d.find_element(By.NAME, "SUBMIT").click()
        self.wait(lambda d: len(d.window_handles) == 1)
        d.switch_to.window(main)
        self.wait(lambda d: "first@example.org" in d.page_source)
        self.assertEqual(self.whitelist("tester"), ["first@example.org", "second@example.org"])

        # The password: the current one is required.
        d.find_element(By.ID, "setusrpassword").send_keys("newpw")
        d.find_element(By.ID, "setusrpassword2").send_keys("newpw")
        self.save_settings()
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "p.seterror").text, "The current password is not correct.")
        d.find_element(By.ID, "setusrpasswordold").send_keys("pw")
        d.find_element(By.ID, "setusrpassword").send_keys("newpw")
        d.find_element(By.ID, "setusrpassword2").send_keys("newpw")
        self.save_settings()
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "p.seterror").text, "")

        # Log-out: the cookie goes, and Back shows the log-in page.
        d.find_element(By.CSS_SELECTOR, "a.logoutlink").click()
        self.wait(lambda d: d.find_elements(By.ID, "frmlogin"))
        self.assertIsNone(d.get_cookie("secureid"))
        d.back()
        self.wait(lambda d: d.find_elements(By.ID, "frmlogin") or d.find_elements(By.NAME, "frmusersettings"))
        d.refresh()
        self.wait(lambda d: d.find_elements(By.ID, "frmlogin"))
        self.assertFalse(d.find_elements(By.NAME, "frmusersettings"))

        # The new password logs in; then a forged post from another site
        # changes nothing.
        self.log_in("newpw")
        self.forged_post()
        self.verification_picture()

    def verification_picture(self):
        d = self.driver
        d.get(self.host.base + "/child/")
        image = d.find_element(By.CSS_SELECTOR, "img[alt='Verification code']")
        self.wait(lambda d: d.execute_script("return arguments[0].complete", image))
        self.assertEqual(d.execute_script("return [arguments[0].naturalWidth, arguments[0].naturalHeight]", image),
                         [120, 32])

    def forged_post(self):
        d = self.driver
        folder = tempfile.mkdtemp(prefix="vireloft-forgery-")
        with open(os.path.join(folder, "index.html"), "w") as f:
            f.write("<html><body><form id='f' method='post' action='%s/'>"
                    "<input name='setusrfieldd' value='Forged'>"
                    "<input name='area' value='settings'><input name='page' value='1'>"
                    "</form><script>document.getElementById('f').submit();</script></body></html>"
                    % self.host.base)
        port = free_port()
        server = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(port), "--bind", "127.0.0.2"],
                                  cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            end = time.time() + WAIT
            while time.time() < end:
                if subprocess.run(["curl", "-s", "-o", "/dev/null", "http://127.0.0.2:%d/" % port]).returncode == 0:
                    break
                time.sleep(0.1)
            d.get("http://127.0.0.2:%d/index.html" % port)
            self.wait(lambda d: d.current_url.startswith(self.host.base))
            time.sleep(0.5)
            self.assertEqual(self.display_name("tester"), ["Browser Tester"])
        finally:
            server.terminate()
            server.wait()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:])
