#!/usr/bin/env bash
# Sets up the machine, builds every component and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
bash tools/build.sh "$preset"
ctest --preset "$preset" -j "$(nproc)" --no-tests=error
