#!/usr/bin/env bash
# The include check on small trees: a tree in order passes; an include of a
# later topic, of a higher layer, between sibling layers or from a topic the
# order does not name fails.
set -euo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/order" <<'ORDER'
layer low: . alpha beta
layer mid on low: . gamma
layer left on mid: .
layer right on mid: .
ORDER

tree() {  # tree NAME FILE INCLUDE...: a fresh tree whose FILE includes each INCLUDE
  local dir=$work/$1 file=$2
  shift 2
  rm -rf "$dir"
  mkdir -p "$dir/low/alpha" "$dir/low/beta" "$dir/mid/gamma" "$dir/left" "$dir/right" "$dir/tests/low"
  for h in low/alpha/a.h low/beta/b.h mid/gamma/g.h left/l.h right/r.h; do echo '#pragma once' >"$dir/$h"; done
  mkdir -p "$(dirname "$dir/$file")"
  : >"$dir/$file"
  for inc in "$@"; do echo "#include \"$inc\"" >>"$dir/$file"; done
}

expect() {  # expect pass|fail NAME
  local want=$1 name=$2 out
  if out=$("$check" --root "$work/$name" --order "$work/order" 2>&1); then got=pass; else got=fail; fi
  if [[ $got != "$want" ]]; then
    echo "$name: expected $want, got $got"
    echo "$out"
    exit 1
  fi
}

tree down low/beta/b.cpp low/beta/b.h low/alpha/a.h
expect pass down
tree layers mid/gamma/g.cpp low/beta/b.h mid/gamma/g.h
expect pass layers
tree test_of_low tests/low/t.cpp low/beta/b.h
expect pass test_of_low

tree later_topic low/alpha/a.cpp low/beta/b.h
expect fail later_topic
tree upward low/beta/b.cpp mid/gamma/g.h
expect fail upward
tree sibling left/l.cpp right/r.h
expect fail sibling
tree unknown_topic low/delta/d.cpp low/alpha/a.h
expect fail unknown_topic
tree test_upward tests/low/t.cpp mid/gamma/g.h
expect fail test_upward
echo ok
