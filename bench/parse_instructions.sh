#!/bin/sh
# Instructions the feed parse takes over the bench feeds, counted by
# valgrind's callgrind (exact and repeatable, unlike a timing): runs
# feed_parse_tool over the feeds of bench/feeds (*.xml) and prints the instructions executed
# inside ParseFeed (every feed's parse, nothing of reading and printing)
# and those of the whole process. Build first with `make bench`; the tool
# is taken from BUILD_DIR (default build/bench), the feeds from FEEDS
# (default bench/feeds).
# Usage: bench/parse_instructions.sh [BUILD_DIR]
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/bench}
TOOL=$BUILD/bench/feed_parse_tool
FEEDS=${FEEDS:-$ROOT/bench/feeds}
if [ ! -x "$TOOL" ]; then
  echo "no $TOOL: build it first (make bench)" >&2
  exit 2
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT INT TERM
mkdir "$WORK/feeds"
cp "$FEEDS"/*.xml "$WORK/feeds/"

# count FILE: the instruction total of a callgrind output file.
count() { sed -n 's/^totals: *\([0-9]*\).*/\1/p; s/^summary: *\([0-9]*\).*/\1/p' "$1" | head -n 1; }

valgrind --tool=callgrind --callgrind-out-file="$WORK/whole" "$TOOL" "$WORK/feeds" >"$WORK/out" 2>"$WORK/log" ||
  { cat "$WORK/log" >&2; exit 1; }
valgrind --tool=callgrind --toggle-collect='vireloft::ParseFeed(*' --callgrind-out-file="$WORK/parse" \
  "$TOOL" "$WORK/feeds" >/dev/null 2>"$WORK/log" || { cat "$WORK/log" >&2; exit 1; }
FILES=$(find "$WORK/feeds" -type f | wc -l)
BYTES=$(cat "$WORK/feeds"/* | wc -c)
STORIES=$(wc -l <"$WORK/out")
echo "feeds: $FILES files, $BYTES bytes, $STORIES stories"
echo "instructions in ParseFeed: $(count "$WORK/parse")"
echo "instructions of the whole process: $(count "$WORK/whole")"
