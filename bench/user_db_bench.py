"""The Python side of user_db_bench.cpp, through Python's sqlite3 module with
bound parameters: the route UPDATE-then-INSERT for 100,000 messages over 2,000
addresses in one transaction, and the FindUser SELECT over 10,000 users.
Prints calls per second of each; run the C++ benchmark beside it for the
ratios. Usage: user_db_bench.py"""
import os
import sqlite3
import tempfile
import time

MESSAGES = 100000
ADDRESSES = 2000
USERS = 10000

SCHEMA = [
    "CREATE TABLE tabEA (uidEA INTEGER PRIMARY KEY AUTOINCREMENT,idDom INTEGER ,szEAEmail VARCHAR(45) UNIQUE,"
    "nEARefs INTEGER,nEALastUsed INTEGER)",
    "CREATE INDEX indtabEAnEALastUsed ON tabEA (nEALastUsed ASC)",
    "CREATE TABLE tabRouteStats (idRFrom INTEGER ,idRTo INTEGER ,nRCount INTEGER ,nRLastUsed INTEGER ,"
    "nRSize INTEGER ,nRFlags INTEGER)",
    "CREATE INDEX indtabRouteStatsidRFrom ON tabRouteStats (idRFrom ASC)",
    "CREATE INDEX indtabRouteStatsidRTo ON tabRouteStats (idRTo ASC)",
    "CREATE TABLE tabUsers (uidU INTEGER PRIMARY KEY AUTOINCREMENT,szUName VARCHAR(45) ,szUPass VARCHAR(45),"
    "szUDisp VARCHAR(45) ,nUIP INTEGER ,nULastlogin INTEGER ,idUEA INTEGER ,nUFlags INTEGER ,idUFields INTEGER ,"
    "nUSpamcount INTEGER ,nUSpamnew INTEGER ,nUSpamDate INTEGER ,nUSpamAlert INTEGER ,nUMBoxQuota INTEGER)",
    "CREATE INDEX indtabUsersszUName ON tabUsers (szUName ASC)",
]
USER_SELECT = (
    "SELECT tabUsers.uidU,tabUsers.szUName,tabUsers.szUPass,tabUsers.szUDisp,tabUsers.nUIP,tabUsers.nULastlogin,"
    "tabUsers.nUFlags,tabUsers.idUFields,tabUsers.nUSpamcount,tabUsers.nUSpamnew,tabUsers.nUSpamDate,"
    "tabUsers.nUSpamAlert,tabUsers.nUMBoxQuota,tabEA.szEAEmail AS szEmail FROM tabUsers,tabEA WHERE "
    "tabEA.uidEA=tabUsers.idUEA AND tabUsers.nUFlags&1=1 AND tabUsers.szUName=? COLLATE NOCASE")


def address(n):
    return "user%d@host%d.example" % (n, n % 13)


def address_id(db, text, now):
    if db.execute("UPDATE tabEA SET nEALastUsed=? WHERE szEAEmail=?", (now, text)).rowcount:
        return db.execute("SELECT tabEA.uidEA FROM tabEA WHERE szEAEmail=?", (text,)).fetchone()[0]
    return db.execute("INSERT INTO tabEA (szEAEmail,nEARefs,nEALastUsed) VALUES(?,0,?)", (text, now)).lastrowid


def main():
    with tempfile.TemporaryDirectory() as folder:
        db = sqlite3.connect(os.path.join(folder, "users.db"), isolation_level=None)
        db.execute("PRAGMA journal_mode=PERSIST")
        for statement in SCHEMA:
            db.execute(statement)
        now = int(time.time())
        started = time.perf_counter()
        db.execute("BEGIN EXCLUSIVE")
        for i in range(MESSAGES):
            sender = address_id(db, address(i % ADDRESSES), now)
            recipient = address_id(db, address((i * 7 + 3) % ADDRESSES), now)
            if not db.execute("UPDATE tabRouteStats SET nRCount=nRCount+1,nRLastUsed=?,nRSize=nRSize+?,"
                              "nRFlags=(nRFlags&3840)|? WHERE idRFrom=? AND idRTo=?",
                              (now, 1000, 1, sender, recipient)).rowcount:
                db.execute("INSERT INTO tabRouteStats (idRFrom,idRTo,nRCount,nRLastUsed,nRSize,nRFlags) "
                           "VALUES(?,?,1,?,?,?)", (sender, recipient, now, 1000, 257))
        db.execute("COMMIT")
        print("RecordRoute equivalent: %.0f per second" % (MESSAGES / (time.perf_counter() - started)))
        db.execute("BEGIN")
        for i in range(USERS):
            ea = address_id(db, address(i), now)
            db.execute("INSERT INTO tabUsers (szUName,szUPass,idUEA,nUFlags) VALUES(?,?,?,1)", ("user%d" % i, "pw", ea))
        db.execute("COMMIT")
        started = time.perf_counter()
        lookups = 50000
        for i in range(lookups):
            db.execute(USER_SELECT, ("user%d" % (i % USERS),)).fetchone()
        print("FindUser equivalent: %.0f per second" % (lookups / (time.perf_counter() - started)))


if __name__ == "__main__":
    main()
