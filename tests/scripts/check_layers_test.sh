#!/usr/bin/env bash
# The include check on small trees: a tree in order passes; an include of a
# later topic, of a higher layer, between sibling layers, or from a topic the
# order does not name fails, and so does an order that puts two layers in one
# folder.
set -euo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/order" <<'ORDER'
layer low in low: . alpha beta
layer mid in mid on low: . gamma
layer top in top on mid: omega
layer left in left on top: .
layer right in right on top: .
ORDER

tree() {  # tree NAME FILE INCLUDE...: a fresh tree whose FILE includes each INCLUDE
  local dir=$work/$1 file=$2
  shift 2
  rm -rf "$dir"
  mkdir -p "$dir/low/alpha" "$dir/low/beta" "$dir/top/omega" "$dir/mid/gamma" "$dir/left" "$dir/right"
  for h in low/alpha/a.h low/beta/b.h top/omega/o.h mid/gamma/g.h left/l.h right/r.h; do
    echo '#pragma once' >"$dir/$h"
  done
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
tree test_of_low tests/low/alpha/t.cpp low/beta/b.h
expect pass test_of_low
tree upper top/omega/o.cpp mid/gamma/g.h low/alpha/a.h
expect pass upper
tree test_of_upper tests/top/omega/t.cpp mid/gamma/g.h
expect pass test_of_upper

tree later_topic low/alpha/a.cpp low/beta/b.h
expect fail later_topic
tree upward low/beta/b.cpp mid/gamma/g.h
expect fail upward
tree sibling left/l.cpp right/r.h
expect fail sibling
tree unknown_topic low/delta/d.cpp low/alpha/a.h
expect fail unknown_topic
tree lower_includes_upper low/beta/b.cpp top/omega/o.h
expect fail lower_includes_upper
tree test_upward tests/low/alpha/t.cpp mid/gamma/g.h
expect fail test_upward
tree source_includes_test low/alpha/a.cpp tests/low/alpha/helper.h
expect fail source_includes_test
tree two_layers_one_folder low/alpha/a.cpp low/alpha/a.h
cp "$work/order" "$work/order.one-folder"
echo 'layer extra in low on top: delta' >>"$work/order"
expect fail two_layers_one_folder
mv "$work/order.one-folder" "$work/order"
echo ok
