#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time from its committed seeds and
# any folders of built seeds.
# Usage: run-fuzzer.sh FUZZER SEED_DIR WORK_DIR SECONDS [BUILT_SEED_DIR...]
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
shift 4
# A fuzzer without its seeds runs from nothing and looks as good as one with
# them: a missing folder is an error, and so is an empty one.
for dir in "$seeds" "$@"; do
  if [ ! -d "$dir" ] || [ -z "$(ls -A "$dir")" ]; then
    echo "run-fuzzer.sh: seed folder $dir is missing or empty" >&2
    exit 2
  fi
done
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
for dir in "$seeds" "$@"; do
  cp -r "$dir"/. "$work/corpus/"
done
cd "$work"
exec "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus"
