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
# QM_JOBS caps the parallel compiles (several builds may share the machine).
cmake --build --preset "$preset" -j "${QM_JOBS:-$(nproc)}"
