#!/usr/bin/python3
"""The running service's main loop: idle CPU seconds per minute (from
/proc/<pid>/stat) and GETSTATUS latency (p50, p99 over 200 requests, one
connection each) through the real loop, beside nginx returning the same
reply on 127.0.0.1, with the ratio.

Usage: bench/service_loop_bench.py [--binary B] [--descriptor D] [--idle-seconds N]
Defaults: build/release/app/vireloft and build/release/cfgml/vireloft.cfgml
(make build-release builds both).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'testutil'))
from free_ports import free_port  # noqa: E402
from raw_http import exchange  # noqa: E402
from service_run import stop  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REQUESTS = 200
REPLY = "<STATUS>RUNNING</STATUS>"


def get(port, path):
    return exchange(port, ("GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()).decode("latin-1")


def wait_answering(port, path, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        try:
            if REPLY in get(port, path):
                return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


def latencies(port, path):
    times = []
    for _ in range(REQUESTS):
        start = time.perf_counter()
        reply = get(port, path)
        times.append((time.perf_counter() - start) * 1000.0)
        if REPLY not in reply:
            raise RuntimeError("unexpected reply: %r" % reply[:200])
    times.sort()
    return times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.99))]


def cpu_seconds(stat_path):
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build/release/app/vireloft"))
    parser.add_argument("--descriptor", default=os.path.join(ROOT, "build/release/cfgml/vireloft.cfgml"))
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="vireloft-bench-")
    service = nginx = None
    try:
        os.makedirs(os.path.join(work, "cfgml"))
        shutil.copy(args.binary, os.path.join(work, "vireloft"))
        shutil.copy(args.descriptor, os.path.join(work, "cfgml", "vireloft.cfgml"))
        shutil.copytree(os.path.join(ROOT, "data", "keys"), os.path.join(work, "data", "keys"))
        port = free_port()
        with open(os.path.join(work, "vireloft.cfgdefault"), "w") as f:
            f.write("[Service]\nPort=%d\n" % port)
        service = subprocess.Popen(["./vireloft"], cwd=work, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        path = "/service?action=GETSTATUS"
        if not wait_answering(port, path):
            raise RuntimeError("the service did not answer")

        time.sleep(2)
        # The whole process, and the main loop's thread (the first) alone:
        # the resolver threads that networking starts count in the first.
        loop_stat = "/proc/%d/task/%d/stat" % (service.pid, service.pid)
        process_stat = "/proc/%d/stat" % service.pid
        before = cpu_seconds(process_stat)
        loop_before = cpu_seconds(loop_stat)
        time.sleep(args.idle_seconds)
        idle = (cpu_seconds(process_stat) - before) * 60.0 / args.idle_seconds
        loop_idle = (cpu_seconds(loop_stat) - loop_before) * 60.0 / args.idle_seconds

        ours = latencies(port, path)

        nginx_port = free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n"
                    "error_log %s/error.log;\nevents { worker_connections 1024; }\n"
                    "http {\n access_log off;\n server {\n  listen 127.0.0.1:%d;\n"
                    "  location / { return 200 \"%s\"; }\n }\n}\n" % (work, work, nginx_port, REPLY))
        nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", work, "-c", conf],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_answering(nginx_port, path):
            raise RuntimeError("nginx did not answer")
        theirs = latencies(nginx_port, path)

        print("idle CPU: %.3f s per minute, main loop thread %.3f s (over %.0f s)" %
              (idle, loop_idle, args.idle_seconds))
        print("GETSTATUS latency over %d requests: p50 %.2f ms, p99 %.2f ms" % (REQUESTS, ours[0], ours[1]))
        print("nginx same reply:                   p50 %.2f ms, p99 %.2f ms" % (theirs[0], theirs[1]))
        print("ratio (vireloft / nginx): p50 %.1f, p99 %.1f" % (ours[0] / theirs[0], ours[1] / theirs[1]))
    finally:
        for proc in (service, nginx):
            if proc is not None:
                stop(proc, 30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
