"""The order of writes, syncs and renames under strace: an add with flush
syncs its data, then renames the store header into place and syncs the
folder, then renames refmap.dat into place and syncs the folder; a
compaction exchanges the folders only after the new folder's syncs.

usage: folder_sync_order.py FOLDER_TOOL
"""
import re
import shutil
import subprocess
import sys
import os
import tempfile

TOOL = sys.argv[1]
CALLS = "pwrite64,write,fsync,fdatasync,rename,renameat,renameat2"


def events(trace):
    """(call, fd path or None, text) per finished call, in order."""
    out = []
    for line in trace.splitlines():
        m = re.match(r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)", line)
        if not m or int(m.group(3)) < 0:
            continue
        call, args = m.group(1), m.group(2)
        fd = re.match(r"\d+<([^>]*)>", args)
        out.append((call, fd.group(1) if fd else None, args))
    return out


def index(items, start, test, what):
    for i in range(start, len(items)):
        if test(items[i]):
            return i
    sys.exit("not found after %d: %s" % (start, what))


def main():
    if shutil.which("strace") is None:
        print("strace is missing: skipped")
        sys.exit(77)
    with tempfile.TemporaryDirectory() as root:
        out = subprocess.run(
            ["strace", "-f", "-y", "-s", "200", "-e", "trace=" + CALLS, TOOL, "syncorder", root],
            capture_output=True,
            timeout=600,
            # LeakSanitizer cannot run under ptrace.
            env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"),
        )
        assert out.returncode == 0, out.stderr.decode(errors="replace")[-3000:]
        items = events(out.stderr.decode(errors="replace"))
        folder = root + "/box"
        add = index(items, 0, lambda e: e[0] == "write" and "PHASE add" in e[2], "add marker")
        compact = index(items, add, lambda e: e[0] == "write" and "PHASE compact" in e[2], "compact marker")

        # The add: data written and synced, header renamed, folder synced,
        # refmap.dat renamed, folder synced.
        data = index(items, add, lambda e: e[0] == "pwrite64" and (e[1] or "").endswith(".bid"), "data write")
        data_sync = index(items, data, lambda e: e[0] in ("fsync", "fdatasync") and (e[1] or "").endswith(".bid"), "data sync")
        header = index(items, data_sync, lambda e: e[0].startswith("rename") and "emaildata.bih" in e[2], "header rename")
        header_dir = index(items, header, lambda e: e[0] == "fsync" and e[1] == folder, "folder sync after the header")
        refmap = index(items, header_dir, lambda e: e[0].startswith("rename") and "refmap.dat" in e[2], "refmap rename")
        assert refmap < compact, "refmap.dat renamed only after the compaction began"
        index(items, refmap, lambda e: e[0] == "fsync" and e[1] == folder, "folder sync after refmap.dat")
        for e in items[data_sync + 1 : header]:
            assert not (e[0] == "pwrite64" and (e[1] or "").endswith(".bid")), "data written after its sync"

        # The compaction: the exchange comes after the new folder's syncs.
        shadow = root + "/boxcompact"
        exchange = index(items, compact, lambda e: e[0] == "renameat2" and "RENAME_EXCHANGE" in e[2], "exchange")
        shadow_refmap = index(items, compact, lambda e: e[0].startswith("rename") and shadow + "/refmap.dat" in e[2], "new refmap")
        shadow_sync = index(items, shadow_refmap, lambda e: e[0] == "fsync" and e[1] == shadow, "new folder sync")
        assert shadow_sync < exchange, "exchange before the new folder was synced"
        for e in items[exchange:]:
            assert not (e[0] == "pwrite64" and shadow in (e[1] or "")), "new folder written after the exchange"
    print("ok")


if __name__ == "__main__":
    main()
