"""Runs mime_bench and times Python's email package on the same 20 MB message.

Usage: mime_bench.py <mime_bench binary>
Prints MB/s of our parse-and-walk and write, of email.message_from_bytes (with
a walk) and BytesGenerator, and the two ratios.
"""
import email
import email.generator
import io
import json
import os
import subprocess
import sys
import tempfile
import time


def best(runs, action):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "message.eml")
        env = dict(os.environ, VIRELOFT_MIME_BENCH_MESSAGE=path)
        out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_repetitions=5",
                              "--benchmark_report_aggregates_only=true"],
                             env=env, check=True, capture_output=True).stdout
        with open(path, "rb") as f:
            data = f.read()
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            rates[b["run_name"]] = b["bytes_per_second"] / 1e6
    size = len(data) / 1e6

    def parse():
        msg = email.message_from_bytes(data)
        for part in msg.walk():
            part.get_payload()
        return msg

    msg = parse()
    rates["python parse+walk"] = size / best(5, parse)
    rates["python BytesGenerator"] = size / best(5, lambda: email.generator.BytesGenerator(io.BytesIO()).flatten(msg))
    for name, rate in rates.items():
        print("%-28s %9.1f MB/s" % (name, rate))
    print("parse+walk ours / Python: %.1f" % (rates["BM_ParseAndWalk"] / rates["python parse+walk"]))
    print("write ours / Python:      %.1f" % (rates["BM_Write"] / rates["python BytesGenerator"]))


main()
