#!/bin/bash
# Builds corvane64 and corvane32 in their own trees and runs every test of both; then the x86-64
# tree again under AddressSanitizer and UndefinedBehaviorSanitizer (every test), under
# ThreadSanitizer (the synchronisation tests), and the fuzz targets for a short bounded time each.
# Run as root from the repository: the integration tests use mount and PID namespaces.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

# install refuses a corvane whose path anyone but root could change (it writes that path into
# files root runs at boot), and the install tests run the program where it was built. A tree
# under /tmp or in another user's directory is therefore copied, without its build trees, to a
# tmpfs of root's own in a private mount namespace, and tested there; the machine is untouched.
root_only_path() {
  local dir
  dir=$(readlink -f "$1") || return 1
  while :; do
    [ "$(stat -c '%u' "$dir")" = 0 ] || return 1
    (($(stat -c '0%a' "$dir") & 022)) && return 1
    [ "$dir" = / ] && return 0
    dir=$(dirname "$dir")
  done
}
if ! root_only_path "$PWD" && [ "${CORVANE_TEST_RELOCATED:-}" != 1 ]; then
  echo "=== the tree's path can be changed by a user other than root: testing a copy under /mnt"
  # shellcheck disable=SC2016 # expanded by the inner shell
  exec unshare --mount --propagation private bash -c '
    set -e
    mount -t tmpfs -o mode=0755 tmpfs /mnt
    mkdir /mnt/corvane
    tar -C "$1" --exclude=./build -cf - . | tar -C /mnt/corvane -xf -
    cd /mnt/corvane
    CORVANE_TEST_RELOCATED=1 exec bash scripts/test-all.sh' relocate "$PWD"
fi

bash scripts/install-deps.sh || exit 1

jobs=$(nproc 2>/dev/null || echo 2)
status=0
summaries=()
for preset in x64 x86 asan tsan fuzz; do
  echo "=== ${preset}: configure and build"
  if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset" -j "$jobs"; then
    echo "=== ${preset}: BUILD FAILED"
    status=1
    summaries+=("${preset}: build failed")
    continue
  fi
  echo "=== ${preset}: test"
  log=$(mktemp)
  # The soak (label soak) runs for about an hour: only by hand, ctest -L soak.
  ctest --preset "$preset" -j "$jobs" --timeout 600 -LE soak 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  summaries+=("${preset}: $(grep -E 'tests passed|tests failed' "$log" | tail -n 1)")
  rm -f "$log"
done

echo
echo "=== Summary"
printf '%s\n' "${summaries[@]}"
exit "$status"
