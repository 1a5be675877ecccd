#!/usr/bin/env bash
# Builds the XMP packet reader's libFuzzer target: fuzz/build-xmp-fuzz.sh <output binary>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: build-xmp-fuzz.sh <output binary>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -std=c++23 -O1 -g -I"$here/src" -c "$here/src/settings/folders.cpp" -o "$work/folders.o"
clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -I"$here/src" \
  "$here/fuzz/xmp_packet_fuzz.cpp" "$here/src/metadata/xmp.cpp" "$work/folders.o" -lexpat -o "$out"
