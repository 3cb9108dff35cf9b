#!/bin/bash
# Times `corvane status` called alone, as a person or a monitoring check calls it: one call,
# then a quiet pause (250 ms by default) before the next, interleaved with runit's `sv status`
# under the same spacing, and prints the medians, the spread and the ratio. Back-to-back loops
# hide what a first call after a quiet moment pays, so this spaces every call out.
# Not part of CI. runit is installed inside a throwaway overlay of a private mount and PID
# namespace, so the host is left as it was. Run as root from the repository:
#   bash bench/status_alone.sh [PROGRAM] [CALLS] [PAUSE_MS]
# PROGRAM defaults to build/x64/corvane64.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  program=$(realpath "${1:-build/x64/corvane64}")
  [ -x "$program" ] || { echo "no program at $program (build first)"; exit 1; }
  work=$(mktemp -d /tmp/corvane-bench-XXXXXX)
  status=0
  unshare --mount --propagation private --pid --fork --mount-proc -- \
    bash "$0" --inside "$program" "$work" "${2:-80}" "${3:-250}" || status=$?
  rmdir "$work"
  exit "$status"
fi
program=$2
work=$3
calls=$4
pause=$5

# shellcheck source=bench/peer_overlay.sh
. "$(dirname "$0")/peer_overlay.sh"
enter_peer_overlay "$work"

mkdir -p "$work/runit/sleep"
printf '#!/bin/sh\nexec sleep 100000\n' >"$work/runit/sleep/run"
chmod 755 "$work/runit/sleep/run"
runsv "$work/runit/sleep" </dev/null >/dev/null 2>&1 &

mkdir -p /var/lib/corvane
cat >/var/lib/corvane/bench-sleep <<EOF
notify=$work/notify
dir=$work
cmd='/usr/bin/sleep' '100000'
pid=/run/bench-sleep.pid
log=
wait=0
nix_user=
nix_group=
EOF
"$program" start bench-sleep >/dev/null

/usr/bin/python3 - "$program" "$work" "$calls" "$pause" <<'PY'
import os, statistics, sys, time

program, work, calls, pause = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
null = [(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)]

def run(argv):
    begin = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=null)
    _, status = os.waitpid(pid, 0)
    return time.perf_counter() - begin, os.waitstatus_to_exitcode(status)

def settle(argv, deadline=30):
    end = time.time() + deadline
    while run(argv)[1] != 0:
        if time.time() > end:
            sys.exit("never ready: " + " ".join(argv))
        time.sleep(0.05)

status = {
    "corvane status": [program, "status", "bench-sleep"],
    "sv status": ["sv", "status", work + "/runit/sleep"],
}
settle(status["corvane status"])
settle(["sh", "-c", "sv status %s/runit/sleep | grep -q '^run:'" % work])

times = {name: [] for name in status}
for _ in range(calls):
    for name, argv in status.items():
        time.sleep(pause / 1000)
        elapsed, code = run(argv)
        if code != 0:
            sys.exit("%s failed with %d" % (name, code))
        times[name].append(elapsed * 1000)

def q(values, f):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(f * len(ordered)))]

print("=== status called alone: %d calls each, %d ms apart (ms per call)" % (calls, pause))
for name, values in times.items():
    print("  %-16s median %7.3f   p10 %7.3f   p90 %7.3f   max %7.3f" %
          (name, statistics.median(values), q(values, 0.1), q(values, 0.9), max(values)))
print("  corvane / sv status: %.2f" %
      (statistics.median(times["corvane status"]) / statistics.median(times["sv status"])))
PY
"$program" stop bench-sleep >/dev/null
