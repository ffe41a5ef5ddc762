#!/usr/bin/python3
"""Second implementation of the route statistics, and the reference counts.

usage: route_model.py <user_db_tool> routes|refs [seed] [operations]

Runs the tool's seeded random run in a scratch folder, then:
  routes: replays its route operations into a model (count, size and flags
          per pair, the 0x0F00 rule, placeholders, "*" sides, the vacuum
          cut-offs) and compares the rows (read with Python's sqlite3) and
          the ListRoutes and HasRoute answers with it;
  refs:   checks PRAGMA foreign_key_check and that every nEARefs equals the
          rows pointing at its address.
"""
import os
import sqlite3
import subprocess
import sys
import tempfile

INTERNAL = "internal-sender@routes.invalid"
OUTSIDE = "outside-party@routes.invalid"
KEPT = 0x0F00


def placeholders(sender, recipient, flags):
    if not sender:
        sender = INTERNAL if flags == 1 else OUTSIDE
    if not recipient:
        recipient = OUTSIDE
    return sender, recipient


def replay(lines):
    routes = {}  # (from, to) -> [count, size, flags, age_days]
    for line in lines:
        fields = line.rstrip("\n").split("\t")
        kind = fields[0]
        if kind == "R":
            sender, recipient, size, flags, result = fields[1].lower(), fields[2].lower(), int(fields[3]), int(
                fields[4]), int(fields[5])
            if not sender and not recipient:
                assert result == 0, line
                continue
            sender, recipient = placeholders(sender, recipient, flags)
            assert result == 0, line
            row = routes.get((sender, recipient))
            if row is None:
                routes[(sender, recipient)] = [1, size, flags, 0]
            else:
                row[0] += 1
                row[1] += size
                row[2] = (row[2] & KEPT) | (flags & ~KEPT)
                row[3] = 0
        elif kind == "S":
            sender, recipient, flags, result = fields[1].lower(), fields[2].lower(), int(fields[3]), int(fields[4])
            if not sender and not recipient:
                assert result == 0, line
                continue
            sender, recipient = placeholders(sender, recipient, flags)
            if sender == "*" and recipient == "*":
                assert result == -10, line
                continue
            assert result == 0, line
            for (f, t), row in routes.items():
                if sender != "*" and f != sender:
                    continue
                if recipient != "*" and t != recipient:
                    continue
                if row[2] & flags:
                    row[2] &= ~flags
        elif kind == "B":
            for (f, _t), row in routes.items():
                if f == fields[1]:
                    row[3] += 40
        elif kind == "V":
            assert int(fields[1]) == 0, line
            for key in [k for k, r in routes.items() if r[3] > 30 and r[2] & 1]:
                del routes[key]
            for key in [k for k, r in routes.items() if r[3] > 10 and r[2] & 1 and r[2] & 2]:
                del routes[key]
    return routes


def flag_test(value, flags, op):
    return {
        "&=": lambda: value & flags == flags,
        "&": lambda: value & flags != 0,
        "&=0": lambda: value & flags == 0,
        "=": lambda: value == flags,
        "!=": lambda: value != flags,
        "<": lambda: value < flags,
        "<=": lambda: value <= flags,
        ">": lambda: value > flags,
        ">=": lambda: value >= flags,
    }[op]()


def check_routes(folder, routes, answers):
    failures = []
    db = sqlite3.connect(os.path.join(folder, "users.db"))
    rows = {}
    for f, t, count, size, flags in db.execute(
            "SELECT f.szEAEmail,t.szEAEmail,nRCount,nRSize,nRFlags FROM tabRouteStats,tabEA AS f,tabEA AS t "
            "WHERE f.uidEA=idRFrom AND t.uidEA=idRTo"):
        if (f, t) in rows:
            failures.append("duplicate route %s>%s" % (f, t))
        rows[(f, t)] = [count, size, flags]
    model = {k: v[:3] for k, v in routes.items()}
    if rows != model:
        for key in sorted(set(rows) | set(model)):
            if rows.get(key) != model.get(key):
                failures.append("route %s: ours %s, model %s" % (key, rows.get(key), model.get(key)))
    for line in answers:
        fields = line.rstrip("\n").split("\t")
        if fields[0] == "L":
            flags, result, got = int(fields[1]), int(fields[2]), sorted(fields[3:])
            want = sorted("%s>%s" % k for k, v in model.items() if flags == 0 or v[2] == flags)
        elif fields[0] == "T":
            flags, result, got = int(fields[1]), int(fields[2]), sorted(fields[3:])
            want = sorted({k[1] for k, v in model.items() if flags == 0 or v[2] == flags})
        else:
            sender, recipient, flags, op, has = fields[1].lower(), fields[2].lower(), int(fields[3]), fields[4], \
                fields[5] == "1"
            want_has = any((not sender or k[0] == sender) and (not recipient or k[1] == recipient) and
                           (flags == 0 or flag_test(v[2], flags, op)) for k, v in model.items())
            if has != want_has:
                failures.append("HasRoute %s: ours %s, model %s" % (fields[1:5], has, want_has))
            continue
        if got != want or result != (0 if want else -3):
            failures.append("%s %d: ours %d %s, model %s" % (fields[0], flags, result, got[:5], want[:5]))
    return failures


def check_refs(folder):
    failures = []
    db = sqlite3.connect(os.path.join(folder, "users.db"))
    problems = db.execute("PRAGMA foreign_key_check").fetchall()
    if problems:
        failures.append("foreign_key_check: %s" % problems[:5])
    for uid, address, refs in db.execute("SELECT uidEA,szEAEmail,nEARefs FROM tabEA"):
        counted = sum(
            db.execute(sql, (uid,)).fetchone()[0]
            for sql in ("SELECT count(*) FROM tabRouteStats WHERE idRFrom=?",
                        "SELECT count(*) FROM tabRouteStats WHERE idRTo=?",
                        "SELECT count(*) FROM tabUsers WHERE idUEA=?",
                        "SELECT count(*) FROM tabUAlias WHERE idUAEMail=?",
                        "SELECT count(*) FROM tabUEA WHERE idUEAEMail=?"))
        if counted != refs:
            failures.append("%s: nEARefs %d, rows %d" % (address, refs, counted))
    if db.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
        failures.append("integrity_check failed")
    return failures


def main():
    tool, mode = sys.argv[1], sys.argv[2]
    seed = sys.argv[3] if len(sys.argv) > 3 else "4417"
    operations = sys.argv[4] if len(sys.argv) > 4 else "5000"
    with tempfile.TemporaryDirectory() as folder:
        oplog = os.path.join(folder, "ops.txt")
        answers = os.path.join(folder, "answers.txt")
        subprocess.run([tool, "random", folder, seed, operations, oplog, answers], check=True)
        with open(oplog) as f:
            ops = f.readlines()
        if mode == "routes":
            with open(answers) as f:
                failures = check_routes(folder, replay(ops), f.readlines())
            kinds = {line[0] for line in ops}
            if not {"R", "S", "B", "V"} <= kinds:
                failures.append("the run lacks operation kinds: %s" % sorted(kinds))
        else:
            failures = check_refs(folder)
    for failure in failures[:30]:
        print(failure)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
