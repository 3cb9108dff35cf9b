#!/bin/bash
# Installs, with apt-get, what a fresh Debian 12 machine lacks to build and test corvane.
# Packages already present are left alone; run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

# musl-dev: the C library the programs link (cmake/link_choice.cmake); libnss-extrausers: a second
# account source, which the tests name in a sandbox's nsswitch.conf (installed, it is used by
# nothing until a configuration names it).
packages=(
  build-essential g++ g++-multilib cmake googletest libbenchmark-dev
  util-linux systemd sysvinit-utils init-system-helpers shellcheck debootstrap
  dpkg-dev lintian groff-base man-db bash-completion
  clang-14 libclang-rt-14-dev valgrind
  musl-dev libnss-extrausers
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

# The 32-bit program links musl for i386, whose package cannot be installed beside g++-multilib
# (it pulls in the i686 cross compiler, which conflicts with it) and needs the i386 architecture.
# Its archive is fetched with a private apt state and unpacked under build/deps/ instead, so that
# the machine's package set and architectures stay as they were.
musl_i386=build/deps/i386-linux-musl
if [ ! -f "$musl_i386/usr/lib/i386-linux-musl/libc.a" ]; then
  echo "Fetching musl-dev for i386 into $musl_i386"
  state=$(mktemp -d)
  trap 'rm -rf "$state"' EXIT
  apt_i386=(-q -o APT::Architecture=i386 -o APT::Architectures::=i386 -o APT::Sandbox::User=root
            -o Dir::State::Lists="$state/lists" -o Dir::Cache::Archives="$state/archives"
            -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
  mkdir -p "$state/lists/partial" "$state/archives/partial"
  apt-get "${apt_i386[@]}" update >"$state/log" 2>&1 || { cat "$state/log"; exit 1; }
  (cd "$state" && apt-get "${apt_i386[@]}" download musl-dev >>"$state/log" 2>&1) ||
    { cat "$state/log"; exit 1; }
  rm -rf "$musl_i386"
  mkdir -p "$musl_i386"
  dpkg-deb -x "$state"/musl-dev_*_i386.deb "$musl_i386"
  # Read by the package's Built-Using field.
  dpkg-deb -f "$state"/musl-dev_*_i386.deb Version >"$musl_i386/version"
fi
