"""Runs xml_bench and times Python's xml.etree on the same 1 MB feed.

Usage: xml_bench.py <xml_bench binary>
Prints MB/s of CXmlDocument::Parse (decoded and raw), bare expat and
xml.etree.ElementTree.fromstring, and the ratios between them.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        feed = os.path.join(tmp, "feed.xml")
        env = dict(os.environ, VIRELOFT_XML_BENCH_FEED=feed)
        out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_repetitions=5",
                              "--benchmark_report_aggregates_only=true"],
                             env=env, check=True, capture_output=True).stdout
        with open(feed, "rb") as f:
            data = f.read()
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            rates[b["run_name"]] = b["bytes_per_second"] / 1e6
    best = min(timed(data) for _ in range(10))
    rates["xml.etree.fromstring"] = len(data) / best / 1e6
    for name, rate in rates.items():
        print("%-32s %8.1f MB/s" % (name, rate))
    ours = rates["BM_CXmlDocumentParse/0"]
    raw = rates["BM_CXmlDocumentParse/1"]
    bare = rates["BM_BareExpatParse"]
    etree = rates["xml.etree.fromstring"]
    print("decoded / bare expat: %.2f   raw / bare expat: %.2f" % (ours / bare, raw / bare))
    print("decoded / xml.etree:  %.2f   raw / xml.etree:  %.2f" % (ours / etree, raw / etree))


def timed(data):
    start = time.perf_counter()
    ET.fromstring(data)
    return time.perf_counter() - start


if __name__ == "__main__":
    main()
