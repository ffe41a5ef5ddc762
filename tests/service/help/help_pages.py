#!/usr/bin/python3
"""The help generator in temporary folders: "vireloft -generatehtml" in an
installed tree, its configuration reference checked against the shipped
descriptor's source with xml.etree; help_tool over a fixture descriptor for
the guide, project files and index, hostile documentation sources, and a run
without a documentation tree.

Usage: help_pages.py HELP_TOOL DESCRIPTOR_XML FIXTURE_FOLDER VIRELOFT BUILT_DESCRIPTOR KEYFOLDER [unittest args]
"""
import glob
import html
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

TOOL, DESCRIPTOR, FIXTURES, BINARY, BUILT_DESCRIPTOR, KEYS = sys.argv[1:7]


def run_tool(cwd, descriptor, mode, docfile=None):
    args = [TOOL, descriptor, str(mode)] + ([docfile] if docfile else [])
    return subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=False)


def xmllint_html(paths):
    result = subprocess.run(["xmllint", "--html", "--noout"] + paths, capture_output=True, check=False)
    return result.returncode, result.stderr.decode("latin-1")


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


def tree_listing(top, skip):
    listing = set()
    for folder, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if os.path.join(folder, d) != skip]
        for name in files:
            listing.add(os.path.relpath(os.path.join(folder, name), top))
    return listing


def escape(text):
    out = []
    for ch in text:
        if ch in "&<>\"":
            out.append({"&": "&amp;", "<": "&lt;", ">": "&gt;", "\"": "&quot;"}[ch])
        elif ord(ch) > 127:
            out.append("&#%d;" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


def term_name(name):
    name = name.replace("%ld", "\x01", 1).replace("%d", "\x01", 1)
    name = name.replace("%ld", "\x02", 1).replace("%d", "\x02", 1)
    return escape(name).replace("\x01", "</B><I>x</I><B>").replace("\x02", "</B><I>y</I><B>")


class Workspace:
    """cwd is <tmp>/a/b, so the documentation tree ../../shared/docs is <tmp>/shared/docs."""

    def __init__(self, with_docs):
        self.top = tempfile.mkdtemp(prefix="vireloft-help-")
        self.cwd = os.path.join(self.top, "a", "b")
        os.makedirs(os.path.join(self.cwd, "hlp"))
        if with_docs:
            shutil.copytree(os.path.join(FIXTURES, "docs"), os.path.join(self.top, "shared", "docs"))

    def path(self, *names):
        return os.path.join(self.cwd, *names)

    def cleanup(self):
        shutil.rmtree(self.top, ignore_errors=True)


class ShippedDescriptorTest(unittest.TestCase):
    def test_every_section_and_parameter(self):
        ws = Workspace(with_docs=True)
        try:
            # An installed tree: the binary, its encrypted descriptor and keys.
            shutil.copy(BINARY, ws.path("vireloft"))
            os.makedirs(ws.path("cfgml"))
            shutil.copy(BUILT_DESCRIPTOR, ws.path("cfgml", "vireloft.cfgml"))
            shutil.copytree(KEYS, ws.path("data", "keys"))
            result = subprocess.run(["./vireloft", "-generatehtml"], cwd=ws.cwd, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=120, check=False)
            self.assertEqual(result.returncode, 0, result.stderr)
            root = ET.parse(DESCRIPTOR).getroot()
            types = {p.get("uid"): p for p in root.find("types") or []}
            sections = [s for s in root.find("config").findall("section") if s.get("name")]
            self.assertTrue(sections)
            pages = sorted(glob.glob(ws.path("hlp", "config-*.html")))
            expected = sorted(ws.path("hlp", "config-%s.html" % s.get("name")) for s in sections)
            expected.append(ws.path("hlp", "config-index.html"))
            self.assertEqual(pages, sorted(expected))
            code, errors = xmllint_html(sorted(glob.glob(ws.path("hlp", "*.html"))))
            self.assertEqual(code, 0, errors)
            checked = 0
            for section in sections:
                page = read(ws.path("hlp", "config-%s.html" % section.get("name")))
                self.assertIn("charset=Windows-1252", page)
                self.assertTrue(all(ord(c) < 128 for c in page))
                for element in section.findall("parameter"):
                    entry = types.get(element.get("uid"))

                    def value(attr):
                        v = element.get(attr)
                        return v if v is not None else (entry.get(attr) if entry is not None else None)

                    def child(tag):
                        for node in (element, entry):
                            if node is not None and node.find(tag) is not None:
                                return node.find(tag)
                        return None

                    name = value("name")
                    if not name or value("control") in ("statictext", "flagswitch"):
                        continue
                    anchor = '<A NAME="%s"></A>' % escape(element.get("uid"))
                    self.assertIn(anchor, page, element.get("uid"))
                    start = page.index(anchor)
                    end = page.find("<DT>", start)
                    block = page[start:end if end >= 0 else len(page)]
                    self.assertIn("<FONT CLASS=data><B>%s</B></FONT>" % term_name(name), block)
                    type_node = child("type")
                    type_text = (type_node.text or "").strip() if type_node is not None else ""
                    self.assertEqual("Type:" in block, bool(type_text), name)
                    if type_text:
                        self.assertIn(">%s</TD>" % escape(type_text), block)
                    example = child("example")
                    example_text = (example.text or "").strip() if example is not None else ""
                    default = child("default")
                    default_text = (default.text or "").strip() if default is not None else ""
                    # The default has a row of its own unless marked "false";
                    # the example row is the example's, or that default's.
                    shown = bool(default_text) and default.get("showinhelp") != "false"
                    self.assertEqual("Default:" in block, shown, name)
                    if shown:
                        self.assertIn("Default:</TD><TD VALIGN=top>%s" % escape(default_text), block)
                    numbered = value("numbered") == "true"
                    self.assertEqual("Example:" in block,
                                     bool(example_text or (default_text and (not shown or numbered))), name)
                    allowed = child("allowed")
                    words = (allowed.text or "").strip() if allowed is not None else ""
                    if type_text in ("enum", "flags", "select") and words:
                        self.assertIn("Options:", block, name)
                        for word in words.split(","):
                            self.assertIn(escape(word.split("|")[0]), block, name)
                    if type_text in ("int", "long") and allowed is not None and allowed.get("min") and \
                            allowed.get("max"):
                        self.assertIn("Range:</TD><TD VALIGN=top>%s - %s" % (allowed.get("min"), allowed.get("max")),
                                      block, name)
                    checked += 1
            self.assertGreater(checked, 20)
        finally:
            ws.cleanup()


    def test_every_key_read_and_every_page_tag_is_documented(self):
        ws = Workspace(with_docs=False)
        try:
            shutil.copy(BINARY, ws.path("vireloft"))
            os.makedirs(ws.path("cfgml"))
            shutil.copy(BUILT_DESCRIPTOR, ws.path("cfgml", "vireloft.cfgml"))
            shutil.copytree(KEYS, ws.path("data", "keys"))
            result = subprocess.run(["./vireloft", "-generatehtml"], cwd=ws.cwd, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=120, check=False)
            self.assertEqual(result.returncode, 0, result.stderr)

            def text_of(name):
                return html.unescape(re.sub(r"<[^>]*>", "", read(ws.path("hlp", name))))

            # Every key the code reads, in the form written in the file
            # (Feed0Name, not Feed%ldName), on its section's page.
            keys = run_tool(ws.cwd, DESCRIPTOR, "keys")
            self.assertEqual(keys.returncode, 0, keys.stderr)
            lines = [line.split("\t") for line in keys.stdout.decode("latin-1").splitlines()]
            self.assertGreater(len(lines), 100)
            pages = {}
            missing = []
            for section, key in lines:
                self.assertTrue(key, section)
                if section not in pages:
                    pages[section] = text_of("config-%s.html" % section)
                if not re.search(r"(?<![A-Za-z0-9])%s(?![A-Za-z])" % re.escape(key), pages[section]):
                    missing.append("[%s] %s" % (section, key))
            self.assertEqual(missing, [])
            self.assertIn("Feed0Name=", pages["Feeds"])
            self.assertIn("Page0Name=", pages["Pages"])
            self.assertNotIn("%ld", "".join(pages.values()))

            # Every tag of the page renderers' tag table has its line in the
            # page settings' help.
            source = read(os.path.join(os.path.dirname(DESCRIPTOR), "..", "app", "pages", "page_tag_table.cpp"))
            tags = sorted(set(re.findall(r'"(QVT_[A-Z0-9_]+)"', source)))
            self.assertGreater(len(tags), 25)
            page = read(ws.path("hlp", "config-Pages.html"))
            self.assertEqual([t for t in tags if "<B>%s</B>: " % t not in page], [])
        finally:
            ws.cleanup()

    def test_html_help_project_from_the_binary(self):
        ws = Workspace(with_docs=False)
        try:
            shutil.copy(BINARY, ws.path("vireloft"))
            os.makedirs(ws.path("cfgml"))
            shutil.copy(BUILT_DESCRIPTOR, ws.path("cfgml", "vireloft.cfgml"))
            shutil.copytree(KEYS, ws.path("data", "keys"))
            result = subprocess.run(["./vireloft", "-generatehtmlhelp"], cwd=ws.cwd, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=120, check=False)
            self.assertEqual(result.returncode, 0, result.stderr)
            names = os.listdir(ws.path("hlp"))
            for name in ["vireloft.hhp", "Table of Contents.hhc", "Index.hhk", "default.htm",
                         "config-index.html", "admin-index.html"]:
                self.assertIn(name, names)
            # No chm2web project with its Windows paths: that tool does not exist here.
            self.assertNotIn("vireloft.chm2web", names)
            self.assertNotIn("vireloft.chm", names)
            index = read(ws.path("hlp", "Index.hhk"))
            self.assertIn('value="reports"', index)
            self.assertNotIn('value="the"', index)
            self.assertIn("style.css", result.stderr.decode("latin-1"))
        finally:
            ws.cleanup()


class FixtureDescriptorTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(with_docs=True)
        shutil.copy(os.path.join(FIXTURES, "product.piml"), self.ws.path("product.piml"))
        shutil.copy(os.path.join(FIXTURES, "guide.html"), self.ws.path("hlp", "guide.html"))
        self.before = tree_listing(self.ws.top, self.ws.path("hlp"))
        self.result = run_tool(self.ws.cwd, os.path.join(FIXTURES, "descriptor.xml"), 1, "product.piml")

    def tearDown(self):
        self.ws.cleanup()

    def test_guide_pages(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        hlp = self.ws.path("hlp")
        names = sorted(os.listdir(hlp))
        for name in ["admin-index.html", "admin-Welcome.html", "admin-Welcome-wiz:start.html", "admin-Feeds.html",
                     "admin-Feeds-feeds:sources.html", "admin-Feeds-feeds:shown.html", "config-index.html",
                     "config-Feeds.html", "config-Pages.html", "default.htm", "vireloft.hhp",
                     "Table of Contents.hhc", "Index.hhk"]:
            self.assertIn(name, names)
        self.assertFalse([n for n in names if n.endswith(".chm2web")])
        self.assertNotIn("admin-Feeds-feeds:secret.html", names)
        self.assertNotIn("admin-Feeds-feeds:other.html", names)
        self.assertFalse([n for n in names if "nameless" in n or n == "config-.html"])
        code, errors = xmllint_html(sorted(glob.glob(os.path.join(hlp, "*.html"))) + [os.path.join(hlp, "default.htm")])
        self.assertEqual(code, 0, errors)
        page = read(os.path.join(hlp, "admin-Feeds-feeds:sources.html"))
        self.assertIn("<FONT CLASS=data><B>feed</B><I>x</I><B>url</B></FONT>", page)
        self.assertIn('<IMG SRC="feeds_sources.gif"', page)
        self.assertIn('<IMG SRC="feeds:feed:url.gif"'.replace(":", "_"), page)
        self.assertNotIn("Never listed", page)
        self.assertIn("&nbsp;&nbsp;&nbsp;Limits</FONT></H4>", page)
        for text in ["Expression types:", "Icon key:", "Column Headings:", "Buttons:<BR>(Underneath control)",
                     "Context Menu:", "Open&nbsp;entry", ".&nbsp;Submenu options:", "Clicking this opens the page(s):",
                     '<A HREF="admin-Rule-rule:editor.html">Rule - Rule Editor</A>', '<A NAME="Chosen"></A>',
                     '<A HREF="admin-Popup-popup:detail.html">Popup - Detail</A>', "HTML controls:",
                     "<B>Importing data</B>", "CSV files", "Each data entry must match the validation wildcard '*@*'"]:
            self.assertIn(text, page)
        self.assertIn("admin-Rule-rule:editor.html", names)
        self.assertIn("admin-Popup-popup:detail.html", names)
        config = read(os.path.join(hlp, "config-Feeds.html"))
        self.assertIn("Caf&#233; notifications.", config)
        self.assertIn("&lt;at most 20&gt; &amp; <B>never</B> more.", config)
        self.assertIn("feed0url=http://a.example/rss<BR>feed1url=http://b.example/rss", config)
        self.assertIn('<A HREF="config-Feeds.html#maxconnections">MaxConnections</A>', config)
        self.assertIn("<TD VALIGN=top>1 - 20</TD>", config)
        self.assertIn("Default:", config)
        self.assertNotIn("Never listed", config)
        self.assertIn('<A NAME="mainswitch"></A><FONT CLASS=data><B>MainSwitch</B>', config)
        pages = read(os.path.join(hlp, "config-Pages.html"))
        self.assertIn('<A HREF="http://x.example/">(More Info)</A> Fast, Slow', pages)

    def test_project_and_index(self):
        hlp = self.ws.path("hlp")
        with open(os.path.join(hlp, "vireloft.hhp"), "rb") as f:
            self.assertEqual(f.read().decode("ascii").split("\r\n"), [
                "[OPTIONS]", "Compatibility=1.1 or later", "Compiled file=vireloft.chm",
                "Contents file=Table of Contents.hhc", "Default topic=default.htm", "Display compile progress=No",
                "Full-text search=Yes", "Index file=Index.hhk", "Language=0x409 English (United States)",
                "Title=Vireloft Help", "", "[INFOTYPES]", ""])
        index = read(os.path.join(hlp, "Index.hhk"))
        words = re.findall(r'<LI> <OBJECT type="text/sitemap">\r\n<param name="Name" value="([^"]*)">', index)
        for word in ["xylophone", "quixotic", "feedurl", "maxconnections", "limits"]:
            self.assertIn(word, words)
        for stop in ["the", "using", "of", "all", "zeppelin"]:
            self.assertNotIn(stop, words)
        contents = read(os.path.join(hlp, "Table of Contents.hhc"))
        self.assertIn('<param name="Local" value="guide.html">', contents)
        self.assertIn('<param name="Name" value="zlib">', contents)
        self.assertNotIn("passwd", contents)

    def test_hostile_sources_copy_nothing_outside(self):
        hlp = self.ws.path("hlp")
        self.assertEqual(tree_listing(self.ws.top, hlp), self.before)
        copied = tree_listing(hlp, None)
        self.assertIn("shot.gif", copied)
        self.assertFalse([n for n in copied if "passwd" in n or n.endswith("x.gif")])
        self.assertIn("../../../etc/passwd", self.result.stderr.decode("latin-1"))
        self.assertIn("../../../../x.gif", self.result.stderr.decode("latin-1"))


class NoDocumentationTreeTest(unittest.TestCase):
    def test_run_ends_and_lists_missing(self):
        ws = Workspace(with_docs=False)
        try:
            result = run_tool(ws.cwd, os.path.join(FIXTURES, "descriptor.xml"), 1, "product.piml")
            self.assertEqual(result.returncode, 0, result.stderr)
            errors = result.stderr.decode("latin-1")
            self.assertIn("style.css", errors)
            self.assertIn("product.piml", errors)
            # Each missing file is listed once.
            self.assertEqual(errors.count("  style.css\n"), 1)
            self.assertTrue(os.path.exists(ws.path("hlp", "admin-Feeds.html")))
            code, messages = xmllint_html(sorted(glob.glob(ws.path("hlp", "*.html"))))
            self.assertEqual(code, 0, messages)
        finally:
            ws.cleanup()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[7:])
