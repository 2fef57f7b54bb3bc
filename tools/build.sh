#!/usr/bin/env bash
# Configures and builds a preset (default: "default"). Used by run.sh and test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
bash tools/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
export CCACHE_NOHASHDIR=1
export CCACHE_BASEDIR=$PWD
if [ ! -f "build/$preset/build.ninja" ]; then
  cmake --preset "$preset" >/dev/null
fi
# QM_JOBS caps the parallel compiles (several builds may share the machine). Without it the
# count is also held to the memory there is: a sanitizer build's largest units take up to 2 GiB
# each, and a compiler killed for memory can fail the build without a word.
jobs=${QM_JOBS:-}
if [ -z "$jobs" ]; then
  jobs=$(nproc)
  per_job_mib=1536
  case $preset in asan | tsan) per_job_mib=2560 ;; esac
  avail_mib=$(awk '/^MemAvailable:/ { printf "%d", $2 / 1024 }' /proc/meminfo 2>/dev/null || echo 0)
  if [ "${avail_mib:-0}" -gt 0 ]; then
    by_memory=$((avail_mib / per_job_mib))
    [ "$by_memory" -ge 1 ] || by_memory=1
    [ "$by_memory" -ge "$jobs" ] || jobs=$by_memory
  fi
fi
if ! cmake --build --preset "$preset" -j "$jobs"; then
  # A second try at a quarter of the jobs goes on where the first stopped: a real compile error
  # fails again with its message, a compiler that was killed for memory gets through.
  echo "build.sh: the $preset build failed at $jobs jobs; memory now:" >&2
  free -m >&2 || true
  retry=$(((jobs + 3) / 4))
  echo "build.sh: trying again at $retry jobs" >&2
  cmake --build --preset "$preset" -j "$retry"
fi
