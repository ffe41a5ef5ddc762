#!/usr/bin/python3
"""Checks the shipped web interface tree (webui/): the templates name only
tags the interface fills, every form posts and carries the form token, no
password is written into a page, help.xml is well-formed and has a topic for
every settings page, the style sheets and images the pages name exist, the
images are what the image tool draws, and webui.js parses and behaves.

  check_shipped_files.py REPOSITORY_ROOT IMAGE_TOOL
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

ROOT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "."
TOOL = sys.argv[2] if len(sys.argv) > 2 else None
WEBUI = os.path.join(ROOT, "webui")

# Tags of the tag filler, compared as their prefixes are.
FILLER_EXACT = {
    "QVT_COMPONENTS_START", "QVT_COMPONENTS_END", "QVT_SERVERTIME", "QVT_AUTOREFRESH", "QVT_LOGOUT_URL",
    "QVT_SECUREID", "QVT_CHARSET", "QVT_STYLE", "QVT_USER_NAME", "QVT_DISPLAY_NAME", "QVT_USER_DATE_PICKER",
    "QVT_USER_FIELD", "QVT_USER_TOGGLE", "QVT_USER_SELECT", "QVT_USER_LIST", "QVT_USER_EMAIL", "QVT_URL_PORT",
    "QVT_URL_SERVER", "QVT_URL", "QVT_WEBUI_PROTOCOL", "QVT_WEBUI_HOST", "QVT_WEBUI_PORT", "QVT_PREFIX",
    "QVT_THIS_URL", "QVT_ADMIN_EMAIL", "QVT_ADMIN_NAME", "QVT_DATEEPOCH", "QVT_DATE", "QVT_PRODUCTVERSION",
    "QVT_PRODUCTBUILD", "QVT_PRODUCTNAME", "QVT_PRODUCTUID", "QVT_PASSWORDERROR", "QVT_VERIFYIMAGE",
    "QVT_MENU_TAB", "QVT_AREA_TAB", "QVT_OUTPUT_ENCODING", "QVT_XMLVERSION_HEADER", "QVT_FORMTOKEN",
}
FILLER_PREFIXES = ("QVT_REQUESTVAR_", "QVT_POSTVAR_", "QVT_COMP_", "QVT_BROWSEROFFSET")
# Tags that would put a password or a log-in cookie into a page.
SECRET_TAGS = {"QVT_USER_PASSWORDHIDDEN", "QVT_USER_PASSWORDSHOW", "QVT_USER_PASSWORD", "QVT_USER_LOGIN"}
LOGIN_TAGS = {"QVT_LOGIN_USER", "QVT_LOGIN_PASS", "QVT_LOGIN_URL", "QVT_LOGIN_SUBMIT", "QVT_LOGIN_ERROR"}
HELP_TAGS = {"QVT_HELP_ERROR"}
HELP_PREFIXES = ("QVT_HELP_NODE_", "QVT_HELP_TMPL_", "QVT_HELP_ATTR_")
SETTINGS_TAGS = {"QVT_SETTINGS_TAB", "QVT_SETTINGS_CURRENTAREA", "QVT_SETTINGS_CURRENTPAGE", "QVT_SETTINGS_PAGE"}

# What each template may name besides the tag filler's tags.
TEMPLATES = {
    "weblogin.tmpl": (LOGIN_TAGS, ()),
    "webhelp.tmpl": (HELP_TAGS, HELP_PREFIXES),
    "websettings.tmpl": (SETTINGS_TAGS, ()),
    "websettings1.tmpl": (set(), ()),
    "websettingsimport.tmpl": (set(), ()),
}

# Images the interface's own writers name, beside those the templates name.
WRITER_IMAGES = ["min.gif", "med.gif", "max.gif", "close.gif", "spcr.gif"]
# Classes the writers and the pages use, which every style must set.
STYLE_CLASSES = ["sizebar", "sizebutt", "maxsize", "headertab", "headertabselect", "settab", "settabselect",
                 "menutab", "menutabselect", "loginerror", "seterror", "helperror"]


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


def tokens(text):
    """The tokens of a template: the texts between "<?" and "?>"."""
    return re.findall(r"<\?(.*?)\?>", text, re.S)


def marked(text):
    """The text with every token "<?T?>" written "{T}", so markup can be
    matched without the tokens' question marks and brackets in the way."""
    return re.sub(r"<\?(.*?)\?>", lambda m: "{%s}" % m.group(1), text, flags=re.S)


def tag_name(token):
    return re.match(r"[A-Za-z0-9_]*", token).group(0)


def token_options(token):
    """Options as the template engine splits them: after the first "[",
    at "," and "]" outside double quotes, quotes removed, empty ones dropped."""
    if "[" not in token:
        return []
    options, current, quoted = [], "", False
    for c in token[token.index("[") + 1:]:
        if c == '"':
            quoted = not quoted
        elif not quoted and c in ",]":
            if current:
                options.append(current)
            current = ""
        else:
            current += c
    if current:
        options.append(current)
    return options


def is_filler_tag(name):
    return name in FILLER_EXACT or name.startswith(FILLER_PREFIXES)


def help_topics():
    return ElementTree.parse(os.path.join(WEBUI, "help.xml")).getroot()


class Templates(unittest.TestCase):
    def test_every_tag_is_one_the_interface_fills(self):
        for name, (own, own_prefixes) in TEMPLATES.items():
            for token in tokens(read(os.path.join(WEBUI, name))):
                tag = tag_name(token)
                with self.subTest(template=name, token=token):
                    known = is_filler_tag(tag) or tag in own or (own_prefixes and tag.startswith(own_prefixes))
                    self.assertTrue(known, "unknown tag")
                    self.assertNotIn(tag, SECRET_TAGS)

    def test_help_bodies_name_only_filler_tags(self):
        for client in help_topics().iter("client"):
            for child in client:
                for token in tokens(child.text or ""):
                    with self.subTest(topic=client.get("uid"), token=token):
                        self.assertTrue(is_filler_tag(tag_name(token)))
                        self.assertNotIn(tag_name(token), SECRET_TAGS)

    def test_every_form_posts_and_carries_the_token(self):
        forms = 0
        for name in TEMPLATES:
            text = marked(read(os.path.join(WEBUI, name)))
            opened = [m.start() for m in re.finditer(r"<form\b", text, re.I)]
            closed = [m.start() for m in re.finditer(r"</form\s*>", text, re.I)]
            self.assertEqual(len(opened), len(closed), name)
            for start, end in zip(opened, closed):
                forms += 1
                with self.subTest(template=name, at=start):
                    self.assertLess(start, end)
                    body = text[start:end]
                    self.assertEqual(len(re.findall(r"<form\b", body, re.I)), 1, "nested form")
                    head = body[:body.index(">")]
                    self.assertRegex(head, r'method="post"')
                    self.assertIn("{QVT_FORMTOKEN}", body)
        self.assertGreaterEqual(forms, 3)

    def test_no_password_field_is_prefilled(self):
        for name in TEMPLATES:
            for field in re.findall(r"<input\b[^>]*>", read(os.path.join(WEBUI, name)), re.I):
                if re.search(r"type=['\"]?password", field, re.I):
                    with self.subTest(template=name, field=field):
                        self.assertNotRegex(field, r"(?i)\bvalue\s*=")

    def test_login_page(self):
        text = read(os.path.join(WEBUI, "weblogin.tmpl"))
        names = [tag_name(t) for t in tokens(text)]
        for tag in LOGIN_TAGS:
            self.assertIn(tag, names)
        error = [t for t in tokens(text) if tag_name(t) == "QVT_LOGIN_ERROR"]
        self.assertEqual(len(error), 1)
        options = token_options(error[0])
        self.assertEqual(len(options), 8)
        # Codes -4 and -5 read the same, so the page does not tell which names exist.
        self.assertEqual(options[0], options[1])
        self.assertEqual(options[6], "Too many failed log-ins. Try again later.")
        self.assertEqual(token_options([t for t in tokens(text) if tag_name(t) == "QVT_LOGIN_SUBMIT"][0]), ["Log in"])

    def test_settings_pages(self):
        frame = marked(read(os.path.join(WEBUI, "websettings.tmpl")))
        self.assertRegex(frame, r'<form [^>]*name="frmusersettings"')
        self.assertIn("{QVT_SETTINGS_PAGE}", frame)
        self.assertRegex(frame, r'src="scr/webui\.js"')
        for field in ("area", "page"):
            self.assertRegex(frame, r'<input type="hidden" name="%s"' % field)
        page = read(os.path.join(WEBUI, "websettings1.tmpl"))
        for field in ("setusrfieldd", "setusrpasswordold", "setusrpassword", "setusrpassword2"):
            self.assertRegex(page, r'name="%s"' % field)
        self.assertIn("<?QVT_USER_SELECT[emlstyle,QVT_STYLES]?>", page)
        self.assertIn("<?QVT_USER_LIST[spamwlist,", page)
        # The delete button's name ends like an image button's, so the name cut
        # at its last dot is the setting.
        self.assertRegex(page, r'name="deleteuserfielddataspamwlist\.x"')
        error = [t for t in tokens(page) if tag_name(t) == "QVT_PASSWORDERROR"]
        self.assertEqual(len(token_options(error[0])), 3)

    def test_import_form(self):
        text = read(os.path.join(WEBUI, "websettingsimport.tmpl"))
        self.assertRegex(text, r'action="[^"]*\?action=addressimport&amp;dest=spam"')
        self.assertRegex(text, r'name="SUBMIT"')
        names = re.findall(r'name="((?:chk|addr)\d+)"', text)
        self.assertGreater(len(names), 1)
        # Each checkbox comes right before the address of its number.
        self.assertEqual(names, [n for k in range(1, len(names) // 2 + 1) for n in ("chk%d" % k, "addr%d" % k)])


class HelpFile(unittest.TestCase):
    def test_topic_for_every_settings_page(self):
        root = help_topics()
        protocols = {p.get("uid"): p for p in root.findall("protocol")}
        self.assertIn("settings", protocols)
        clients = {c.get("uid"): c for c in protocols["settings"].findall("client")}
        frame = read(os.path.join(WEBUI, "websettings.tmpl"))
        pages = ["page" + token_options(t)[1] for t in tokens(frame)
                 if tag_name(t) == "QVT_SETTINGS_TAB" and token_options(t)[0] == "settings"]
        self.assertIn("page1", pages)
        for uid in pages + ["page0", "import"]:
            with self.subTest(topic=uid):
                self.assertIn(uid, clients)
                topic = clients[uid]
                self.assertTrue(topic.get("title"))
                for child in ("summary", "body", "related"):
                    self.assertTrue((topic.findtext(child) or "").strip(), child)

    def test_help_template_names_the_topic_parts(self):
        text = read(os.path.join(WEBUI, "webhelp.tmpl"))
        topic = help_topics().find("protocol/client")
        for token in tokens(text):
            tag = tag_name(token)
            for prefix, kind in (("QVT_HELP_NODE_", "child"), ("QVT_HELP_TMPL_", "child"),
                                 ("QVT_HELP_ATTR_", "attribute")):
                if tag.startswith(prefix):
                    name = tag[len(prefix):]
                    with self.subTest(token=token):
                        if kind == "child":
                            self.assertIsNotNone(topic.find(name))
                        else:
                            self.assertIsNotNone(topic.get(name))


def gif_size(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:6] not in (b"GIF87a", b"GIF89a") or not data.endswith(b";"):
        return None
    return struct.unpack("<HH", data[6:10])


class StaticFiles(unittest.TestCase):
    def named_images(self):
        names = set(WRITER_IMAGES)
        for name in TEMPLATES:
            text = read(os.path.join(WEBUI, name))
            names.update(re.findall(r'src="img/([^"]+)"', text))
            for token in tokens(text):
                tag, options = tag_name(token), token_options(token)
                if tag == "QVT_MENU_TAB" or tag == "QVT_AREA_TAB":
                    names.add(options[3])
                elif tag == "QVT_SETTINGS_TAB":
                    names.add(options[4])
        return names

    def test_named_images_exist_and_are_gifs(self):
        for name in sorted(self.named_images()):
            with self.subTest(image=name):
                path = os.path.join(WEBUI, "wwwroot", "img", name)
                self.assertTrue(os.path.isfile(path))
                self.assertEqual(gif_size(path), (16, 16))
                out = subprocess.run(["file", "-b", path], capture_output=True, text=True).stdout
                self.assertIn("GIF image data", out)

    def test_images_are_what_the_tool_draws(self):
        if not TOOL:
            self.skipTest("no image tool given")
        shipped = os.path.join(WEBUI, "wwwroot", "img")
        with tempfile.TemporaryDirectory() as work:
            subprocess.run([TOOL, work], check=True)
            self.assertEqual(sorted(os.listdir(work)), sorted(os.listdir(shipped)))
            for name in os.listdir(work):
                with self.subTest(image=name), open(os.path.join(work, name), "rb") as a, \
                        open(os.path.join(shipped, name), "rb") as b:
                    self.assertEqual(a.read(), b.read(), "run scripts/make-webui-images")

    def test_styles(self):
        listed = sorted(os.path.splitext(f)[0] for f in os.listdir(os.path.join(WEBUI, "css")) if f.endswith(".css"))
        self.assertIn("default", listed)
        self.assertGreaterEqual(len(listed), 2)
        served = os.path.join(WEBUI, "wwwroot", "css")
        for name in listed:
            with self.subTest(style=name):
                path = os.path.join(served, name + ".css")
                self.assertTrue(os.path.isfile(path), "the style list must match the served files")
                text = re.sub(r"/\*.*?\*/", "", read(path), flags=re.S)
                self.assertEqual(text.count("{"), text.count("}"))
                for cls in STYLE_CLASSES:
                    self.assertRegex(text, r"\.%s\b" % cls)

    def test_script_parses_and_behaves(self):
        node = shutil.which("node") or shutil.which("nodejs")
        self.assertIsNotNone(node, "node is needed (Debian package nodejs)")
        script = os.path.join(WEBUI, "wwwroot", "scr", "webui.js")
        subprocess.run([node, "--check", script], check=True)
        here = os.path.dirname(os.path.abspath(__file__))
        subprocess.run([node, os.path.join(here, "webui_js_test.js"), script], check=True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
