#!/usr/bin/python3
"""Answers the index searches of a case file a second way: reads every row
with plain SELECTs (Python's sqlite3 module) and filters in Python.

usage: store_search_diff.py DATABASE CASES
CASES holds one JSON object per line: store, flags, addresses, search, mask,
ordering. Prints one line per case: the szUID values, comma-separated, in the
order the case asks for (sorted when it gives no ordering).
"""
import json
import re
import sqlite3
import sys


def like_regex(pattern):
    """'*' and '?' as LIKE wildcards, every other character literal, ASCII
    case folded as LIKE does."""
    out = ""
    for c in pattern:
        out += ".*" if c == "*" else "." if c == "?" else re.escape(c)
    return re.compile(out, re.S | re.I)


def matches_search(row, text, mask):
    text = text.strip(" \t*")
    if not text:
        return True
    prefixes = [("action=", 0x200, "szAction", False), ("subject=", 0x10, "szSubj", False),
                ("from=", 0x4, "from", True), ("country=", 0x100, "szCntry", False),
                ("ip=", 0x80, "szIP", False)]
    for prefix, bit, column, lower in prefixes:
        if text.lower().startswith(prefix):
            if not mask & bit:
                return True
            tokens = [t for t in re.split(r"[+, \t]", text[len(prefix):]) if t]
            if not tokens:
                return True
            if lower:
                tokens = [t.lower() for t in tokens]
            return any(row[column] == t for t in tokens)
    pattern = text if ("?" in text or "*" in text) else "*" + text + "*"
    regex = like_regex(pattern)
    fields = [(0x2, "sender"), (0x4, "from"), (0x1, "rcpt"), (0x10, "szSubj"), (0x10, "szSubjNorm"),
              (0x8, "szFrm"), (0x200, "szAction"), (0x20, "szReason"), (0x40, "szData"),
              (0x400, "szError"), (0x800, "szUID"), (0x100, "szCntry"), (0x80, "szIP")]
    tested = False
    for bit, column in fields:
        if not mask & bit:
            continue
        tested = True
        values = row[column] if column == "rcpt" else [row[column]]
        if any(v is not None and regex.fullmatch(v) for v in values):
            return True
    return not tested


def glob_regex(pattern):
    return re.compile("".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in pattern), re.S)


def main():
    db = sqlite3.connect(sys.argv[1])
    db.row_factory = sqlite3.Row
    addresses = {r["uid"]: r["szAddress"] for r in db.execute("SELECT uid,szAddress FROM tabEmailAddress")}
    rows = []
    for r in db.execute("SELECT * FROM tabEmailHeaders"):
        row = dict(r)
        row["sender"] = addresses.get(row["uidSndr"])
        row["from"] = addresses.get(row["uidFrom"])
        row["rcpt"] = [addresses.get(a[0]) for a in
                       db.execute("SELECT uidAddr FROM tabRcptAddr WHERE uidEmail=?", (row["uid"],))]
        rows.append(row)
    columns = {"subj": "szSubj", "uid": "szUID", "size": "nSize", "date": "lnDateEmail"}
    for line in open(sys.argv[2], encoding="utf-8"):
        case = json.loads(line)
        picked = []
        for row in rows:
            if not row["rcpt"]:
                continue
            if case["store"] and row["uidStore"] != case["store"]:
                continue
            test = case["flags"] & ~0x100
            if case["flags"] >= 0 and (row["nFlags"] & (test & 0xFF) == 0 if test else row["nFlags"] != 0):
                continue
            wanted = [a.lower() for a in case["addresses"]]
            if wanted:
                if any("*" in a or "?" in a for a in wanted):
                    if not any(glob_regex(a).fullmatch(r) for a in wanted for r in row["rcpt"]):
                        continue
                elif not set(wanted) & set(row["rcpt"]):
                    continue
            if case["search"] and case["mask"] and not matches_search(row, case["search"], case["mask"]):
                continue
            picked.append(row)
        ordering = case["ordering"]
        key = ordering.lstrip("-")
        if key in columns:
            picked.sort(key=lambda r: r[columns[key]], reverse=ordering.startswith("-"))
        else:
            picked.sort(key=lambda r: r["szUID"])
        print(",".join(r["szUID"] for r in picked))


main()
