#!/usr/bin/env bash
# Times CI's run cold, as CI would see it on a machine of CORES cores: clones the current commit
# (HEAD) into a temp folder, then runs the passes of tools/test.sh (default, asan, tsan unless
# named) one after another under `taskset -c <cores>` with ccache off, and prints a table (per
# pass: wall time of the pass, of its build and of its tests, user+sys CPU time) and the largest
# translation units of each build from its .ninja_log with their share of the build's CPU time.
#   bash tools/ci-time.sh [CORES] [PRESET...]
# CORES is a count (8: cores 0-7) or a taskset list ("0-7", "8-14"); default: every core.
# CI_TIME_DIR chooses the parent folder of the clone (default: beside this repository, so the
# clone finds ../shared as CI's does); the clone and each pass's build folder are removed when
# done unless CI_TIME_KEEP=1, the logs are kept.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cores=${1:-$(nproc --all)}
shift || true
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan)
case $cores in
  *[-,]*) cpus=$cores ;;
  *) cpus="0-$((cores - 1))" ;;
esac

parent=${CI_TIME_DIR:-$(dirname "$repo")}
work=$(mktemp -d "$parent/ci-time.XXXXXX")
# The pass logs and .ninja_logs stay in $work; the clone goes unless CI_TIME_KEEP=1.
cleanup() { [ "${CI_TIME_KEEP:-0}" = 1 ] || rm -rf "$clone"; echo "ci-time: logs in $work"; }
trap cleanup EXIT
# The clone sits at <work>/<repo name> and shares' copy beside it, as in CI.
clone=$work/$(basename "$repo")
git clone -q --no-hardlinks "$repo" "$clone"
git -C "$clone" checkout -q "$(git -C "$repo" rev-parse HEAD)"
if [ -d "$(dirname "$repo")/shared" ]; then
  ln -s "$(dirname "$repo")/shared" "$work/shared"
fi
echo "ci-time: $(git -C "$clone" log --oneline -1) on cores $cpus, ccache off, in $clone"
echo "ci-time: load before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc --all) cores on the machine)"

export CCACHE_DISABLE=1
results=()
for preset in "${presets[@]}"; do
  log=$work/$preset.log
  echo "ci-time: pass $preset (log $log)"
  start=$(date +%s.%N)
  status=0
  # GNU time counts the CPU time of every process the pass waits for (compilers, tests).
  /usr/bin/time -f "%U %S" -o "$work/$preset.cpu" \
    taskset -c "$cpus" bash "$clone/tools/test.sh" "$preset" </dev/null >"$log" 2>&1 || status=$?
  end=$(date +%s.%N)
  read -r user sys < <(tail -1 "$work/$preset.cpu") || { user=0; sys=0; }
  ninja_log=$clone/build/$preset/.ninja_log
  build=$(awk -F'\t' '!/^#/ { if (min == "" || $1 < min) min = $1; if ($2 > max) max = $2 }
                      END { printf "%.0f", (max - min) / 1000 }' "$ninja_log" 2>/dev/null || echo 0)
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }')
  # A pass whose build failed has no test time: the table still follows.
  tests=$(grep -E '^Total Test time \(real\) =' "$log" | tail -1 | awk '{ printf "%.0f", $6 }' || true)
  summary=$(grep -E 'tests passed|tests failed' "$log" | tail -1 || true)
  results+=("$preset|$wall|$build|${tests:-0}|$user|$sys|$status|$summary")
  echo "ci-time: pass $preset: exit $status, $wall s; $summary"
  # The heaviest translation units of the build: seconds and share of all compile seconds.
  awk -F'\t' '!/^#/ && $4 ~ /\.o$/ { d = ($2 - $1) / 1000; sum += d; print d "\t" $4 }
              END { print sum "\tTOTAL" }' "$ninja_log" 2>/dev/null | sort -rn >"$work/$preset.tus" || true
  {
    total=$(awk -F'\t' '$2 == "TOTAL" { print $1 }' "$work/$preset.tus")
    count=$(grep -vc TOTAL "$work/$preset.tus" || true)
    echo "  $preset: $count translation units, $(printf '%.0f' "${total:-0}") s of compile time; the largest:"
    grep -v TOTAL "$work/$preset.tus" | head -8 | awk -F'\t' -v t="${total:-1}" \
      '{ printf "    %6.1f s  %4.1f%%  %s\n", $1, 100 * $1 / t, $2 }'
  } || true
  # A pass's build folder takes gigabytes: only its log stays, unless CI_TIME_KEEP=1.
  cp "$ninja_log" "$work/$preset.ninja_log" 2>/dev/null || true
  [ "${CI_TIME_KEEP:-0}" = 1 ] || rm -rf "$clone/build/$preset"
  [ "$status" -eq 0 ] || break
done

fmt() { awk -v s="$1" 'BEGIN { printf "%d min %02d s", s / 60, s % 60 }'; }
echo
echo "ci-time: load after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '| %-7s | %-13s | %-13s | %-13s | %-16s | %s\n' pass wall build tests "user+sys CPU" result
total_wall=0
total_cpu=0
for r in "${results[@]}"; do
  IFS='|' read -r preset wall build tests user sys status summary <<<"$r"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f", u + s }')
  total_wall=$((total_wall + wall))
  total_cpu=$((total_cpu + cpu))
  printf '| %-7s | %-13s | %-13s | %-13s | %-16s | %s\n' "$preset" "$(fmt "$wall")" "$(fmt "$build")" \
    "$(fmt "$tests")" "$(awk -v c="$cpu" 'BEGIN { printf "%.1f CPU-min", c / 60 }')" \
    "exit $status; $summary"
done
printf '| %-7s | %-13s | %-13s | %-13s | %-16s |\n' all "$(fmt "$total_wall")" "" "" \
  "$(awk -v c="$total_cpu" 'BEGIN { printf "%.1f CPU-min", c / 60 }')"
# Cost per line: CPU seconds of the whole run per 1000 lines of our C and C++ sources and
# protocol files. The three passes of d4bbcea (229177 lines) took 378 CPU-min cold, 99 s a
# thousand lines; the aim is at most half of that, so that CI keeps its budget as code grows.
lines=$(git -C "$clone" ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc' '*.c' '*.proto' ':!third_party/' |
  xargs -0 cat -- | wc -l)
awk -v c="$total_cpu" -v l="$lines" 'BEGIN {
  k = 1000 * c / l
  printf "ci-time: %d source lines, %.1f CPU-s per 1000 lines (%.2f of the 99 at d4bbcea)\n", l, k, k / 99 }'
