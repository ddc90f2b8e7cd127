#!/usr/bin/env bash
# Runs a fuzz target for a short time from a fresh copy of its seeds, so the
# committed corpus is never changed by a run.
#   run_fuzz.sh FUZZER WORK_DIR SECONDS [--writer SEED_WRITER] [SEED_FILE_OR_FOLDER...]
# A seed writer is a program that writes more seeds into the folder it is given.
set -euo pipefail
fuzzer=$1 work=$2 seconds=$3
shift 3
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
while [ $# -gt 0 ]; do
  if [ "$1" = --writer ]; then
    "$2" "$work/corpus"
    shift 2
    continue
  fi
  if [ -d "$1" ]; then
    cp -- "$1"/* "$work/corpus/"
  else
    cp -- "$1" "$work/corpus/"
  fi
  shift
done
status=0
"$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" || status=$?
if [ "$status" -ne 0 ]; then
  for f in "$work"/artifacts/*; do
    [ -e "$f" ] || continue
    echo "run_fuzz: failing input $f ($(stat -c %s "$f") bytes):"
    head -c 2048 "$f" | od -A d -c | head -n 64
  done
fi
exit "$status"
