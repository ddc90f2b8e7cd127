#!/usr/bin/env bash
# Runs the model-loader fuzzer for a short time from fresh seeds: small models
# with every operator, and the real voice model.
#   run_fuzz.sh FUZZER SEED_WRITER MODEL_FILE WORK_DIR SECONDS
set -euo pipefail
fuzzer=$1 seeds=$2 model=$3 work=$4 seconds=$5
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
"$seeds" "$work/corpus"
cp "$model" "$work/corpus/"
"$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus"
