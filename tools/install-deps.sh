#!/usr/bin/env bash
# Installs every Debian package the build, tests and benchmarks need.
# Idempotent: does nothing (and touches no package list) when all are present.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libzstd-dev liblz4-dev libxxhash-dev
  librust-blake3-dev b3sum
  liburing-dev
  libfmt-dev nlohmann-json3-dev
  zstd xxhash
)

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
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
