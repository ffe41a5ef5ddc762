#!/usr/bin/env bash
# Checks the images written by the image writer with independent tools:
# pngcheck validates the PNG files, file(1) names each format and its size.
set -euo pipefail
writer=$1
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
"$writer" "$folder"

fail=0
expect() {  # file, pattern
  local description
  description=$(file -b "$folder/$1")
  if ! grep -Eq "$2" <<<"$description"; then
    echo "FAIL $1: '$description' does not match '$2'"
    fail=1
  fi
}

for png in canvas.png big.png resized.png; do
  pngcheck -q "$folder/$png" || { echo "FAIL pngcheck $png"; fail=1; }
done
expect canvas.png '^PNG image data, 123 x 45,'
expect canvas.jpg '^JPEG image data.*, 123x45,'
expect canvas.gif '^GIF image data, version 8[79]a, 123 x 45'
expect canvas.bmp '^PC bitmap.*123 x 45'
expect big.png '^PNG image data, 400 x 200,'
expect resized.jpg '^JPEG image data.*quality = 50.*, 100x50,'
expect resized.png '^PNG image data, 100 x 50,'
expect resized.bmp '^PC bitmap.*100 x 50'
exit $fail
