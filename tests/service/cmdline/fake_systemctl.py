#!/usr/bin/python3
"""A small service manager in systemctl's clothes, for tests without systemd.

Units are read from $VIRELOFT_UNIT_DIR; state lives in $FAKE_SYSTEMD_STATE.
"start" runs a monitor in the background that starts ExecStart in
WorkingDirectory with NOTIFY_SOCKET on its own socket, keeps the last
STATUS/READY/STOPPING and notes the exit; "stop" and "kill" signal the main
process; "show" and "is-enabled" answer from that state.
"""
import json
import os
import shlex
import signal
import socket
import sys
import time

UNIT_DIR = os.environ["VIRELOFT_UNIT_DIR"]
STATE_DIR = os.environ["FAKE_SYSTEMD_STATE"]
WAIT = 60


def unit_path(name):
    return os.path.join(UNIT_DIR, name)


def state_path(name):
    return os.path.join(STATE_DIR, name + ".json")


def read_state(name):
    try:
        with open(state_path(name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {"ActiveState": "inactive", "SubState": "dead", "StatusText": "", "MainPID": 0}


def write_state(name, state):
    tmp = state_path(name) + ".tmp"
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.replace(tmp, state_path(name))


def unit_values(name):
    values = {}
    with open(unit_path(name)) as f:
        for line in f:
            if "=" in line and not line.startswith("["):
                key, _, value = line.rstrip("\n").partition("=")
                values.setdefault(key.strip(), value.strip())
    return values


def not_loaded(verb, name):
    print("Failed to %s %s: Unit %s not loaded." % (verb, name, name), file=sys.stderr)
    return 5


def monitor(name):
    """Runs in the background: the unit's main process and its notify socket."""
    values = unit_values(name)
    argv = [w.replace("%%", "%").replace("$$", "$") for w in shlex.split(values["ExecStart"])]
    sock_path = os.path.join(STATE_DIR, name + ".notify")
    if os.path.exists(sock_path):
        os.unlink(sock_path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(sock_path)
    env = dict(os.environ)
    env["NOTIFY_SOCKET"] = sock_path
    devnull = os.open(os.devnull, os.O_RDWR)
    pid = os.fork()
    if pid == 0:
        os.chdir(values.get("WorkingDirectory", "/"))
        os.dup2(devnull, 0)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        os.execve(argv[0], argv, env)
    state = {"ActiveState": "activating", "SubState": "start", "StatusText": "", "MainPID": pid}
    write_state(name, state)
    sock.settimeout(0.1)
    while True:
        try:
            message = sock.recv(4096).decode()
            for line in message.split("\n"):
                if line == "READY=1":
                    state["ActiveState"], state["SubState"] = "active", "running"
                elif line == "STOPPING=1":
                    state["ActiveState"], state["SubState"] = "deactivating", "stop-sigterm"
                elif line.startswith("STATUS="):
                    state["StatusText"] = line[len("STATUS="):]
            write_state(name, state)
        except socket.timeout:
            pass
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            failed = not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0)
            state = {"ActiveState": "failed" if failed else "inactive", "SubState": "failed" if failed else "dead",
                     "StatusText": state["StatusText"], "MainPID": 0}
            write_state(name, state)
            sock.close()
            os.unlink(sock_path)
            return


def wait_state(name, accept, timeout=WAIT):
    end = time.time() + timeout
    while time.time() < end:
        state = read_state(name)
        if state["ActiveState"] in accept:
            return state
        time.sleep(0.05)
    return None


def start(name):
    if not os.path.exists(unit_path(name)):
        return not_loaded("start", name)
    if read_state(name)["ActiveState"] in ("active", "activating"):
        return 0
    write_state(name, {"ActiveState": "activating", "SubState": "start", "StatusText": "", "MainPID": 0})
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:
            devnull = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(devnull, fd)
            try:
                monitor(name)
            finally:
                os._exit(0)
        os._exit(0)
    state = wait_state(name, ("active", "failed", "inactive"))
    if state is None or state["ActiveState"] != "active":
        print("Job for %s failed." % name, file=sys.stderr)
        return 1
    return 0


def stop(name):
    if not os.path.exists(unit_path(name)):
        return not_loaded("stop", name)
    state = read_state(name)
    if state.get("MainPID"):
        try:
            os.kill(state["MainPID"], signal.SIGTERM)
        except ProcessLookupError:
            pass
        if wait_state(name, ("inactive", "failed")) is None:
            print("Job for %s timed out." % name, file=sys.stderr)
            return 1
    return 0


def kill(args):
    signame = args[args.index("-s") + 1]
    name = args[-1]
    if not any(a == "--kill-whom=main" for a in args):
        print("fake systemctl: refusing to signal every process", file=sys.stderr)
        return 1
    if not os.path.exists(unit_path(name)):
        return not_loaded("kill", name)
    pid = read_state(name).get("MainPID")
    if not pid:
        print("Failed to kill unit %s: No main process to kill" % name, file=sys.stderr)
        return 1
    os.kill(pid, getattr(signal, signame))
    return 0


def show(args):
    name = args[-1]
    state = read_state(name)
    for key in ("ActiveState", "SubState", "StatusText"):
        if key in args:
            print("%s=%s" % (key, state[key]))
    return 0


def enabled_path(name):
    return os.path.join(STATE_DIR, name + ".enabled")


def main(args):
    os.makedirs(STATE_DIR, exist_ok=True)
    with open(os.path.join(STATE_DIR, "calls"), "a") as f:
        f.write(" ".join(args) + "\n")
    verb = args[0]
    if verb == "daemon-reload":
        return 0
    if verb == "start":
        return start(args[1])
    if verb == "stop":
        return stop(args[1])
    if verb == "kill":
        return kill(args[1:])
    if verb == "show":
        return show(args[1:])
    if verb == "enable":
        open(enabled_path(args[1]), "w").close()
        return 0
    if verb == "disable":
        if os.path.exists(enabled_path(args[1])):
            os.unlink(enabled_path(args[1]))
        return 0
    if verb == "is-enabled":
        on = os.path.exists(enabled_path(args[1]))
        print("enabled" if on else "disabled")
        return 0 if on else 1
    print("fake systemctl: unknown verb %s" % verb, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
