#!/usr/bin/env bash
# Sets up the machine, builds, and runs the program. Until the desktop shell exists the
# program is the benchmark suite; `--short` runs each benchmark briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh default
args=()
if [ "${1:-}" = "--short" ]; then
  args+=(--benchmark_min_time=0.05 --short)
fi
for b in build/default/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "${args[@]}"
done
