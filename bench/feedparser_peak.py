#!/usr/bin/python3
"""The memory peer of the feed cycle: python3-feedparser fetches and parses
the same feeds over CONNECTIONS threads, counting their entries (--keep
holds every parsed entry to the end, as the service holds its feeds'
stories). Prints its peak resident size in KB (getrusage) on the last line.

Usage: feedparser_peak.py URL_FILE [CONNECTIONS] [--keep]   (one URL a line)
"""
import concurrent.futures
import resource
import sys
import urllib.request

import feedparser


def fetch_and_parse(url):
    with urllib.request.urlopen(url, timeout=30) as reply:
        return feedparser.parse(reply.read()).entries


def main():
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    keep = '--keep' in sys.argv
    with open(args[0]) as f:
        urls = [line.strip() for line in f if line.strip()]
    connections = int(args[1]) if len(args) > 1 else 8
    with concurrent.futures.ThreadPoolExecutor(connections) as pool:
        parsed = pool.map(fetch_and_parse, urls)
        kept = list(parsed) if keep else [len(entries) for entries in parsed]
    stories = sum(len(entries) for entries in kept) if keep else sum(kept)
    print('%d feeds, %d stories' % (len(kept), stories))
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)


if __name__ == '__main__':
    main()
