#!/usr/bin/python3
"""With logs/dbusers.log present, writes, finds and imports leave no test
password anywhere in logs/, and users.db and its journal have mode 0600.

usage: user_db_secrets.py <user_db_tool>
"""
import os
import stat
import subprocess
import sys
import tempfile


def main():
    tool = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        logs = os.path.join(folder, "logs")
        os.mkdir(logs)
        open(os.path.join(logs, "dbusers.log"), "w").close()
        open(os.path.join(logs, "db.log"), "w").close()
        subprocess.run([tool, "secrets", "."], check=True, cwd=folder)
        for name in os.listdir(logs):
            with open(os.path.join(logs, name), "rb") as f:
                if b"pw-secret-" in f.read():
                    failures.append("a password is in logs/%s" % name)
        if os.path.getsize(os.path.join(logs, "dbusers.log")) == 0:
            failures.append("logs/dbusers.log stayed empty")
        for name in ("users.db", "users.db-journal"):
            path = os.path.join(folder, name)
            if not os.path.exists(path):
                failures.append("%s is missing" % name)
                continue
            mode = stat.S_IMODE(os.stat(path).st_mode)
            if mode != 0o600:
                failures.append("%s has mode %o" % (name, mode))
    for failure in failures:
        print(failure)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
