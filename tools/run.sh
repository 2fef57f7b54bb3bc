#!/usr/bin/env bash
# Sets up the machine, builds, and runs the desktop program.
#   bash tools/run.sh            the program, as a user runs it
#   bash tools/run.sh --short    starts it, shows its window, answers the page's round trip
#                                through the bridge and exits by itself (a self test)
#   bash tools/run.sh --bench [--short]   the benchmark programs instead (briefly with --short)
# Without a DISPLAY the program runs on a private X server (Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh default

if [ "${1:-}" = "--bench" ]; then
  args=()
  if [ "${2:-}" = "--short" ]; then
    args+=(--benchmark_min_time=0.05 --short)
  fi
  for b in build/default/bench/*_bench; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" "${args[@]}"
  done
  exit 0
fi

program=(build/default/desktop/quillmarrow)
if [ "${1:-}" = "--short" ]; then
  program+=(--self-test)
fi
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "${program[@]}"
fi
exec "${program[@]}"
