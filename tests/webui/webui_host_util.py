"""The web interface test host (webui_host) in a temporary working folder:
its descriptor, key files, a copy of the shipped webui/ tree, the area
templates of tests/fixtures/webui/host and a user database of its own.
Every port is on 127.0.0.1; the host is stopped by its process id."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'testutil'))
from free_ports import free_port  # noqa: E402
from service_run import stop  # noqa: E402

START_TIMEOUT = 60


class Host:
    def __init__(self, binary, descriptor, source, areas=True, extra_config=""):
        self.dir = tempfile.mkdtemp(prefix="vireloft-webui-")
        self.control_port = free_port()
        self.port = free_port()
        self.base = "http://127.0.0.1:%d" % self.port
        os.makedirs(self.path("cfgml"))
        shutil.copy(binary, self.path("webui_host"))
        shutil.copy(descriptor, self.path("cfgml/webui_host.cfgml"))
        shutil.copytree(os.path.join(source, "data", "keys"), self.path("data/keys"))
        shutil.copytree(os.path.join(source, "webui"), self.path("webui"))
        shutil.copytree(os.path.join(source, "tests", "fixtures", "webui", "host"), self.path("host"))
        # The main page of the host also offers the child and hidden areas'
        # settings and a tab to the child area.
        with open(self.path("webui/websettings.tmpl"), encoding="utf-8") as f:
            frame = f.read()
        extra = ("<?QVT_SETTINGS_TAB[child,0,settab,Child,tabhome.gif]?>\n"
                 "<?QVT_SETTINGS_TAB[hidden,0,settab,Hidden,tabhome.gif]?>\n")
        anchor = "<?QVT_SETTINGS_TAB[settings,1,"
        frame = frame.replace(anchor, extra + anchor, 1)
        frame = frame.replace("<div class=\"menubar\">", "<div class=\"menubar\">\n"
                              "<?QVT_MENU_TAB[child,menutab,menutabimg,tabhome.gif,menutabtext,Child]?>", 1)
        os.makedirs(self.path("mywebui"))
        with open(self.path("mywebui/websettings.tmpl"), "w", encoding="utf-8") as f:
            f.write(frame)
        self.users = self.path("users")
        self.write("webui_host.cfgdefault",
                   "[Service]\r\nPort=%d\r\n[WebUI]\r\nPort=%d\r\nHost=127.0.0.1\r\n"
                   "RadioTemplatesCustom=custom\r\nURL=http://127.0.0.1:%d/\r\n%s"
                   % (self.control_port, self.port, self.port, extra_config))
        self.areas = areas
        self.proc = None

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w", newline="") as f:
            f.write(text)

    def start(self):
        env = dict(os.environ)
        env.pop("NOTIFY_SOCKET", None)
        env["WEBUI_HOST_USERDB"] = self.users
        if not self.areas:
            env["WEBUI_HOST_NOAREAS"] = "1"
        self.stderr = open(self.path("stderr.txt"), "wb")
        self.proc = subprocess.Popen([self.path("webui_host")], cwd=self.dir, env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.stderr, stderr=self.stderr)
        end = time.time() + START_TIMEOUT
        while time.time() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("host ended: " + self.read("stderr.txt")[-3000:])
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("host did not listen")

    def stop(self):
        if self.proc is not None:
            stop(self.proc, 30)
        self.stderr.close()

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read().decode("latin-1")

    def log(self):
        name = self.path("logs/Web UI.log")
        return self.read("logs/Web UI.log") if os.path.exists(name) else ""

    def curl(self, path, *args, jar=None):
        """(status, body) through curl; args go before the URL."""
        cmd = ["curl", "-s", "-m", "20", "-w", "\n%{http_code}"]
        if jar is not None:
            cmd += ["-c", jar, "-b", jar]
        cmd += list(args) + [self.base + path]
        out = subprocess.run(cmd, capture_output=True, check=False).stdout.decode("latin-1")
        body, _, code = out.rpartition("\n")
        return int(code or 0), body

    def statistics(self):
        """The counters of the control server's GETSTATISTICS, by name."""
        url = "http://127.0.0.1:%d/service?action=GETSTATISTICS" % self.control_port
        with urllib.request.urlopen(url, timeout=10) as r:
            text = r.read().decode("latin-1")
        import re
        return {m.group(1): int(m.group(2)) for m in re.finditer(r'<stat name="([^"]+)" value="(-?\d+)"', text)}

    def sql(self, query):
        out = subprocess.run(["sqlite3", os.path.join(self.users, "users.db"), query],
                             capture_output=True, check=True).stdout.decode("utf-8")
        return [line for line in out.splitlines() if line]
