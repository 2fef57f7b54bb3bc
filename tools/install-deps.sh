#!/usr/bin/env bash
# Installs every Debian package the build, tests and benchmarks need: the union of the lists in
# tools/packages/*.list (one package a line, '#' starts a comment). Each area keeps its own list.
# Idempotent: does nothing (and touches no package list) when all are present.
set -euo pipefail
cd "$(dirname "$0")"

mapfile -t packages < <(cat packages/*.list | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# Several builds may install at once; wait for the package lock rather than fail.
lock=(-o DPkg::Lock::Timeout=900)
$sudo apt-get "${lock[@]}" update -qq
$sudo apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
