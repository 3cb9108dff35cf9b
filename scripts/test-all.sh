#!/bin/bash
# Builds corvane64 and corvane32 in their own trees and runs every test of both; then the x86-64
# tree again under AddressSanitizer and UndefinedBehaviorSanitizer (every test), under
# ThreadSanitizer (the synchronisation tests), and the fuzz targets for a short bounded time each.
# Run as root from the repository: the integration tests use mount and PID namespaces.
set -uo pipefail
cd "$(dirname "$0")/.."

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
