#!/usr/bin/env bash
# Sets up the machine, builds every component and runs every test; then the sanitizer passes:
# AddressSanitizer with UndefinedBehaviorSanitizer (leak checking on) over the tests labelled
# "asan" (every component's, see cmake/component.cmake), and ThreadSanitizer over
# facilities/runtime, vorn-base, vorn-io, vorn-revision and vorn-transport's gRPC call frame
# tests. `bash tools/ci-time.sh 8` times the three passes cold on 8 cores (CI's budget). The asan
# and tsan presets build and run exactly those (CMakePresets.json). With preset names as arguments, runs only those passes.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then presets=(default asan tsan); fi
for preset in "${presets[@]}"; do
  echo "== $preset"
  bash tools/build.sh "$preset"
  # No test reads the terminal: a child that waits on an inherited stdin must not hang a run.
  ctest --preset "$preset" -j "$(nproc)" --no-tests=error </dev/null
  # QM_DROP_BUILDS=1 (CI) removes a pass's build once its tests passed: the three build folders
  # together take about 20 GB, and CI's disk may be nearly full.
  if [ "${QM_DROP_BUILDS:-}" = 1 ]; then rm -rf "build/$preset"; fi
done
