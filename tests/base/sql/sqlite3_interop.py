#!/usr/bin/python3
"""The SQL wrapper against the sqlite3 and openssl programs.

A database set up and filled by sql_tool shows the expected schema and data
in sqlite3; a database written by sqlite3 reads back through sql_tool;
full-text terms holding quotes find their text; MD5() agrees with openssl.
"""
import os
import subprocess
import sys
import tempfile

tool, fixtures = sys.argv[1], sys.argv[2]
failures = []


def check(label, got, want):
    if got != want:
        failures.append(f"{label}:\n  got  {got!r}\n  want {want!r}")


def run(args, data=None):
    result = subprocess.run(args, input=data, capture_output=True, timeout=60)
    if result.returncode != 0:
        failures.append(f"{args} failed: {result.stderr.decode(errors='replace')}")
    return result.stdout.decode()


def sqlite3(db, *sql):
    return run(["sqlite3", db, *sql])


with tempfile.TemporaryDirectory() as tmp:
    ours = os.path.join(tmp, "ours.db")
    run([tool, "write", ours])
    with open(os.path.join(fixtures, "schema.sql")) as f:
        want = "".join(line for line in f if not line.startswith("-- "))
    check("schema", sqlite3(ours, ".schema"), want)
    check("folder", sqlite3(ours, "SELECT uid, name FROM folders;"), "1|O'Brien's \"inbox\"\n")
    check("messages", sqlite3(ours, "SELECT id, folder, subject, hex(data) FROM messages ORDER BY id;"),
          "1|1|it's here|000127FF\n"
          "2|1|x'); DROP TABLE messages; --|000127FF\n"
          "3|1|caf\u00e9 au lait|000127FF\n")
    check("full text", sqlite3(ours, "SELECT docid FROM msgtext WHERE msgtext MATCH 'drop';"), "2\n")
    check("integrity", sqlite3(ours, "PRAGMA integrity_check;"), "ok\n")

    # Searches through our query builder, terms with quotes and operators.
    for term, want in [("it's", "1\n"), ("\"here\"", "1\n"), ("x'); DROP", "2\n"),
                       ("caf\u00e9", "3\n"), ("here\" OR \"lait", ""), ("'", "")]:
        check(f"search {term}", run([tool, "search", ours, term]), want)
    check("still three", sqlite3(ours, "SELECT count(*) FROM messages;"), "3\n")

    theirs = os.path.join(tmp, "theirs.db")
    sqlite3(theirs, "CREATE TABLE ext (id INTEGER PRIMARY KEY, name TEXT, data BLOB);"
                    "INSERT INTO ext VALUES (1, 'plain', X'00'), (5000000000, 'it''s', X'FF00FF'),"
                    " (7, '\u00fcml\u00e4ut', X'');")
    check("read back", run([tool, "read", theirs]),
          "1|plain|00\n7|\u00fcml\u00e4ut|\n5000000000|it's|FF00FF\n")

    for data in [b"", b"abc", b"it's a \x00 binary\xff text\n", bytes(range(256)) * 9]:
        want = run(["openssl", "md5", "-r"], data).split(" ")[0]
        check(f"md5 of {len(data)} bytes", run([tool, "md5"], data).strip(), want)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
