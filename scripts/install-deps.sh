#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing, benchmarking and fuzzing need,
# and any further packages named on the command line (a benchmark's reference tools).
# Runs apt-get only when something is missing; uses sudo when not root.
set -euo pipefail
packages=(
  "$@"
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libssl-dev openssl libsimdjson-dev libutf8proc-dev libplist-dev
  libcurl4-openssl-dev libarchive-dev libcpp-httplib-dev zlib1g-dev curl ca-certificates xfsprogs
  libgtest-dev libgmock-dev libbenchmark-dev nginx testssl.sh file tinyproxy-bin
  qt6-base-dev qt6-svg-dev fonts-dejavu-core
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
