#!/bin/sh
# Runs each libFuzzer target for a set number of seconds over its seed corpus.
set -eu
BUILD=${1:-build-fuzz}
SECONDS_EACH=${2:-60}
for f in "$BUILD"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="$BUILD/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/corpus/$name"
  [ -d "$seeds" ] || seeds=""
  echo "== $name (${SECONDS_EACH}s)"
  "$f" -max_total_time="$SECONDS_EACH" -max_len=65536 "$corpus" $seeds
done
