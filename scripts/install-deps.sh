#!/bin/bash
# Installs, with apt-get, what a fresh Debian 12 machine lacks to build and test corvane.
# Packages already present are left alone; run as root.
set -euo pipefail

packages=(
  build-essential g++ g++-multilib cmake googletest libbenchmark-dev
  util-linux systemd sysvinit-utils init-system-helpers shellcheck debootstrap
  dpkg-dev lintian groff-base man-db bash-completion
  clang-14 libclang-rt-14-dev valgrind
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
