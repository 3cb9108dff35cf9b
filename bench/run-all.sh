#!/bin/bash
# Every side-by-side benchmark in one run, with modest defaults (about twelve minutes here),
# against the peers installed once in one throwaway overlay of a private mount and PID
# namespace: bench/supervisor_vs_peers.sh (memory, idle, restart, heap), bench/control_vs_peers.sh
# (stop, start, status), bench/output_vs_peers.sh (output capture, idle with -output=) and
# bench/status_list_vs_peers.sh (status and list with 100 services, and the restarts of a child
# that exits at once, every kind at once for one minute) and bench/readiness_vs_s6.sh (a start
# that waits for the service to say it is ready, beside s6's). Each prints its tables as it goes.
# CORVANE_BENCH_RESTART_SECONDS=N makes that restart window N s instead of 60 (its table then
# scales the counts to a minute as well, which holds for fixed pauses only), and 0 leaves it out.
# Not part of CI; bench/link_candidates.sh (every link of the C library, built here) and
# bench/idle_footprint.sh take longer and run on their own. Run as root from the repository
# after building both programs (cmake --preset x64 && cmake --build --preset x64, and the same
# with x86):
#   bash bench/run-all.sh [PROGRAMS]
# PROGRAMS (one word each) defaults to build/x64/corvane64 and build/x86/corvane32, those that
# are built.
set -euo pipefail

bench=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/peer_overlay.sh
. "$bench/peer_overlay.sh"
bench_namespace "$0" "$@"

bench_programs "${1:-}"

echo "=== corvane benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -r), $(nproc) CPUs"
echo "    programs: ${programs[*]}"
echo "    source: $(git -C "$bench/.." describe --always --dirty 2>/dev/null || echo unknown)"
bench_overlay "${BENCH_PEERS[@]}"
export CORVANE_BENCH_OVERLAY=$work

status=0
for script in "supervisor_vs_peers.sh 5 10" "control_vs_peers.sh 3 100 20" \
  "output_vs_peers.sh 32 3 10" \
  "status_list_vs_peers.sh 100 30 10 ${CORVANE_BENCH_RESTART_SECONDS:-60} 1" \
  "readiness_vs_s6.sh 20 200"; do
  read -r -a args <<<"$script"
  echo
  echo "##### bench/${args[0]}"
  start=$SECONDS
  bash "$bench/${args[0]}" "${programs[*]}" "${args[@]:1}" || {
    echo "##### bench/${args[0]} failed"
    status=1
  }
  echo "##### bench/${args[0]}: $((SECONDS - start)) s"
done
exit "$status"
