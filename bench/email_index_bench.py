"""The same rows as email_index_bench.cpp inserted by Python's sqlite3 module:
address look-up or insert, header row, recipient rows, bound parameters, one
transaction, journal PERSIST. Usage: email_index_bench.py [COUNT]; prints
messages per second. Run the C++ benchmark beside it for the ratio."""
import os
import sqlite3
import sys
import tempfile
import time

SCHEMA = [
    "CREATE TABLE tabEmailHeaders (uid INTEGER PRIMARY KEY AUTOINCREMENT,uidStore INTEGER,nFlags INTEGER,"
    "lnDate INTEGER,lnDateChanged INTEGER,szShortcode VARCHAR(45),nSize INTEGER,lnDateEmail INTEGER,"
    "szUID VARCHAR(45),szCntry VARCHAR(45),szIP VARCHAR(45),szSubj VARCHAR(45),szSubjNorm VARCHAR(45),"
    "uidSndr INTEGER,uidFrom INTEGER,szFrm VARCHAR(45),szAction VARCHAR(45),szReason VARCHAR(45),"
    "szData VARCHAR(45),szError VARCHAR(45),szRemoteUID VARCHAR(45),szMatch VARCHAR(45),szVirus VARCHAR(45))",
    "CREATE INDEX indtabEmailHeadersuidSndr ON tabEmailHeaders (uidSndr ASC)",
    "CREATE INDEX indtabEmailHeadersuidFrom ON tabEmailHeaders (uidFrom ASC)",
    "CREATE TABLE tabStore (uid INTEGER PRIMARY KEY AUTOINCREMENT,szName VARCHAR(45),szStatus VARCHAR(45))",
    "CREATE TABLE tabEmailAddress (uid INTEGER PRIMARY KEY AUTOINCREMENT,szAddress VARCHAR(45),nRefs INTEGER)",
    "CREATE INDEX indtabEmailAddressszAddress ON tabEmailAddress (szAddress ASC)",
    "CREATE TABLE tabRcptAddr (uidEmail INTEGER,uidAddr INTEGER)",
    "CREATE INDEX indtabRcptAddruidEmail ON tabRcptAddr (uidEmail ASC)",
    "CREATE INDEX indtabRcptAddruidAddr ON tabRcptAddr (uidAddr ASC)",
]


def address(db, text):
    row = db.execute("SELECT * FROM tabEmailAddress WHERE szAddress=?", (text,)).fetchone()
    if row:
        db.execute("UPDATE tabEmailAddress SET nRefs=nRefs+1 WHERE tabEmailAddress.szAddress=?", (text,))
        return row[0]
    return db.execute("INSERT INTO tabEmailAddress (szAddress,nRefs) VALUES(?,1)", (text,)).lastrowid


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    folder = tempfile.mkdtemp()
    db = sqlite3.connect(os.path.join(folder, "emailstore.db"), isolation_level=None)
    db.execute("PRAGMA journal_mode=PERSIST")
    db.execute("PRAGMA cache_size=18000")
    for s in SCHEMA:
        db.execute(s)
    store = db.execute("INSERT INTO tabStore (szName,szStatus) VALUES(?,'created')", ("Bench store",)).lastrowid
    start = time.perf_counter()
    db.execute("BEGIN EXCLUSIVE TRANSACTION")
    for i in range(count):
        sender = address(db, "_na_")
        sender_from = address(db, "s%d@example.com" % (i % 50))
        row = db.execute(
            "INSERT INTO tabEmailHeaders (uidStore,nFlags,lnDate,lnDateChanged,szShortcode,nSize,lnDateEmail,"
            "szUID,szCntry,szIP,szSubj,szSubjNorm,uidSndr,uidFrom,szFrm,szAction,szReason,szData,szError,"
            "szMatch,szRemoteUID,szVirus) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            (store, 2, 1700000000, 1700000000, "%x" % i, 300, 1700000000 + i, "uid%d" % i, "", "",
             "bench message %d" % i, "", sender, sender_from, "Sender %d" % (i % 50), "", "", "", "", "", "",
             "")).lastrowid
        for r in ("r%d@example.org" % (i % 200), "r%d@example.net" % ((i * 7) % 200)):
            db.execute("INSERT INTO tabRcptAddr (uidEmail,uidAddr) VALUES(?,?)", (row, address(db, r)))
    db.execute("COMMIT")
    elapsed = time.perf_counter() - start
    print("python sqlite3: %.0f messages/s" % (count / elapsed))


main()
