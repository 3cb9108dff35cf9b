#!/bin/bash
# What one quiet pass of the supervisor touches after its two seconds asleep: the instructions
# it runs and the distinct cache lines (64 bytes) and pages of code and of data they reach,
# function by function. On a busy machine those lines are gone from the caches by the time the
# next pass comes, so they, far more than the instruction count, make an idle pass cost more
# than the bare calls (bench/link_candidates.sh measures the CPU time itself).
# Counted from valgrind's lackey trace of a supervisor that runs a sleeping service for 24 s,
# one pass being what lies between two entries of the C library's ppoll (or of syscall(), which
# the supervisor calls ppoll through); beside it the same
# count for the C loop that makes only the same calls, built against the same musl, for x86-64.
# Not part of CI. Run as root from the repository, on a program that still has its symbols:
#   bash bench/idle_footprint.sh [PROGRAM]   (default build/x64/corvane64)
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  source_dir=$(cd "$(dirname "$0")/.." && pwd)
  program=$(realpath "${1:-$source_dir/build/x64/corvane64}")
  exec unshare --mount --propagation private --pid --fork --mount-proc -- \
    bash "$0" --inside "$source_dir" "$program"
fi
source_dir=$2
program=$3
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 1; }

work=$(mktemp -d /tmp/corvane-footprint-XXXXXX)
trap 'cd /; rm -rf "$work"' EXIT
# Throwaway directories over the ones the supervisor writes, made inside them: nothing is made
# on the machine's own /var/lib or /run.
mount -t tmpfs -o mode=0755 tmpfs /var/lib
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /var/lib/corvane


# Runs argv under lackey for 24 s, keeping the trace and the program's mappings.
trace() {
  local name=$1 pid
  shift
  valgrind --tool=lackey --trace-mem=yes --log-file="$work/$name.trace" "$@" \
    </dev/null >/dev/null 2>&1 &
  pid=$!
  sleep 24
  grep -F "$(basename "$1")" "/proc/$pid/maps" >"$work/$name.maps" || true
  kill -TERM "$pid"
  sleep 3
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

printf "notify=%s/svc.notify\ndir=\ncmd='/bin/sh' '-c' 'exec sleep 100000'\npid=%s/svc.pid\n" \
  "$work" "$work" >/var/lib/corvane/bench-footprint
printf "log=\nwait=0\nnix_user=\nnix_group=\n" >>/var/lib/corvane/bench-footprint
trace corvane "$program" run bench-footprint
kinds=(corvane)
if [ "$(file -b "$program" | cut -d, -f1)" = "ELF 64-bit LSB pie executable" ] &&
  command -v x86_64-linux-musl-gcc >/dev/null; then
  x86_64-linux-musl-gcc -O2 -static -o "$work/idle_floor" "$source_dir/bench/idle_floor.c"
  trace floor "$work/idle_floor" "$work/floor.notify"
  kinds+=(floor)
fi

for kind in "${kinds[@]}"; do
  binary=$program
  [ "$kind" = floor ] && binary=$work/idle_floor
  echo "=== $kind: $binary"
  /usr/bin/python3 - "$work/$kind.trace" "$work/$kind.maps" "$binary" <<'PY'
import bisect, collections, statistics, subprocess, sys

trace, maps, binary = sys.argv[1:4]
# A position-independent program's symbols are relative to where it was loaded.
with open(binary, "rb") as f:
    position_independent = f.read(18)[16] == 3
base = min(int(line.split("-")[0], 16) for line in open(maps)) if position_independent else 0
symbols = {}
for line in subprocess.run(["nm", "-C", binary], capture_output=True, text=True).stdout.splitlines():
    parts = line.split(None, 2)
    if len(parts) == 3 and parts[1] in "tTwW":
        symbols[int(parts[0], 16) + base] = parts[2]
entries = {a for a, n in symbols.items() if n in ("ppoll", "__ppoll_time64", "syscall")}
events = []
for line in open(trace):
    if line.startswith("=="):
        continue
    try:
        events.append((line[:2].strip(), int(line[3:].split(",")[0], 16)))
    except ValueError:
        pass
starts = [i for i, (k, a) in enumerate(events) if k == "I" and a in entries]
# The passes between the third entry and the last but one: past start-up, before the stop.
passes = [events[a:b] for a, b in zip(starts[2:-2], starts[3:-1])]
if not passes:
    sys.exit("too few passes in the trace")
sizes = [sum(1 for k, _ in p if k == "I") for p in passes]
one = passes[sizes.index(int(statistics.median_low(sizes)))]
code = [a for k, a in one if k == "I"]
data = [a for k, a in one if k != "I"]
print("  %d passes; the median one: %d instructions, code %d lines in %d pages, "
      "data %d lines in %d pages" % (len(passes), len(code), len({a >> 6 for a in code}),
                                     len({a >> 12 for a in code}), len({a >> 6 for a in data}),
                                     len({a >> 12 for a in data})))
keys = sorted(symbols)
per = collections.defaultdict(list)
for a in code:
    i = bisect.bisect_right(keys, a) - 1
    per[symbols[keys[i]] if i >= 0 else "?"].append(a)
for name, addresses in sorted(per.items(), key=lambda item: -len(item[1])):
    print("  %5d instructions %3d lines  %s" % (len(addresses), len({a >> 6 for a in addresses}),
                                               name[:90]))
PY
done
