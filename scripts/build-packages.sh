#!/bin/bash
# Builds the Debian packages of both word sizes from the sources and checks them with lintian:
# build/packages/corvane_<version>_amd64.deb (x86-64) and corvane_<version>_i386.deb (x86).
# Run as root from the repository on Debian 12 (installs what is missing with apt-get first).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
out=build/packages
mkdir -p "$out"
for preset in x64 x86; do
  tree=build/$preset
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  program=corvane64
  [ "$preset" = x86 ] && program=corvane32
  cmake --build --preset "$preset" -j "$jobs" --target "$program" corvane_package_files
  echo "=== ${preset}: package"
  rm -rf "$tree/deb"
  cpack -G DEB --config "$tree/CPackConfig.cmake" -B "$tree/deb" >/dev/null
  cp "$tree"/deb/corvane_*.deb "$out"/
done

echo "=== lintian"
status=0
for deb in "$out"/corvane_*.deb; do
  # Errors and warnings fail the build; the package's own overrides explain the rest.
  if ! lintian --fail-on error,warning "$deb"; then
    status=1
  fi
  echo "$deb"
done
exit "$status"
