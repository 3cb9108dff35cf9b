#!/bin/bash
# Times `corvane status` and start+stop round trips side by side with runit's `sv status` and
# s6's `s6-svstat` on a supervised sleep, all in one run, and prints medians and ratios.
# Not part of CI. runit and s6 are installed inside a throwaway overlay of a private mount and
# PID namespace, so the host is left as it was. Run as root from the repository:
#   bash bench/control_vs_peers.sh [PROGRAM] [STATUS_CALLS] [ROUND_TRIPS]
# PROGRAM defaults to build/x64/corvane64.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  program=$(realpath "${1:-build/x64/corvane64}")
  [ -x "$program" ] || { echo "no program at $program (build first)"; exit 1; }
  work=$(mktemp -d /tmp/corvane-bench-XXXXXX)
  status=0
  unshare --mount --propagation private --pid --fork --mount-proc -- \
    bash "$0" --inside "$program" "$work" "${2:-400}" "${3:-3}" || status=$?
  rmdir "$work"
  exit "$status"
fi
program=$2
work=$3
calls=$4
trips=$5

# Everything below lives in this namespace's tmpfs and overlays and ends with it.
# shellcheck source=bench/peer_overlay.sh
. "$(dirname "$0")/peer_overlay.sh"
enter_peer_overlay "$work"

for peer in runit s6; do
  mkdir -p "$work/$peer/sleep"
  printf '#!/bin/sh\nexec sleep 100000\n' >"$work/$peer/sleep/run"
  chmod 755 "$work/$peer/sleep/run"
done
runsv "$work/runit/sleep" </dev/null >/dev/null 2>&1 &
s6-supervise "$work/s6/sleep" </dev/null >/dev/null 2>&1 &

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

/usr/bin/python3 - "$program" "$work" "$calls" "$trips" <<'PY'
import os, statistics, sys, time

program, work, calls, trips = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
null = [(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)]

def run(argv):
    begin = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=null)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - begin
    return elapsed, os.waitstatus_to_exitcode(status)

def settle(argv, deadline=30):
    end = time.time() + deadline
    while run(argv)[1] != 0:
        if time.time() > end:
            sys.exit("never ready: " + " ".join(argv))
        time.sleep(0.05)

status = {
    "corvane status": [program, "status", "bench-sleep"],
    "sv status": ["sv", "status", work + "/runit/sleep"],
    "s6-svstat": ["s6-svstat", work + "/s6/sleep"],
}
settle(status["corvane status"])
settle(["sh", "-c", "sv status %s/runit/sleep | grep -q '^run:'" % work])
settle(["sh", "-c", "s6-svstat %s/s6/sleep | grep -q '^up'" % work])

times = {name: [] for name in status}
for _ in range(calls):  # interleaved, so that machine noise hits all three alike
    for name, argv in status.items():
        elapsed, code = run(argv)
        if code != 0:
            sys.exit("%s failed with %d" % (name, code))
        times[name].append(elapsed)
median = {name: statistics.median(values) * 1000 for name, values in times.items()}
print("=== status, median of %d calls each (ms per call)" % calls)
for name, value in median.items():
    print("  %-16s %7.3f" % (name, value))
print("  corvane / sv status: %.2f   corvane / s6-svstat: %.2f" %
      (median["corvane status"] / median["sv status"],
       median["corvane status"] / median["s6-svstat"]))

def trip(up, wait_up, down):
    a, code_up = run(up)
    settle(wait_up)
    b, code_down = run(down)
    if code_up != 0 or code_down != 0:
        sys.exit("round trip failed: %s / %s" % (" ".join(up), " ".join(down)))
    return a, b

peers = {
    "corvane": ([program, "start", "bench-sleep"], [program, "status", "bench-sleep"],
                [program, "stop", "bench-sleep"]),
    "runit": (["sv", "-w", "30", "up", work + "/runit/sleep"], ["true"],
              ["sv", "-w", "30", "down", work + "/runit/sleep"]),
    "s6": (["s6-svc", "-wu", "-u", work + "/s6/sleep"], ["true"],
           ["s6-svc", "-wd", "-d", work + "/s6/sleep"]),
}
run(peers["corvane"][2])
run(peers["runit"][2])
run(peers["s6"][2])
print("=== start then stop, median of %d round trips (ms)" % trips)
for name, (up, wait_up, down) in peers.items():
    ups, downs = [], []
    for _ in range(trips):
        a, b = trip(up, wait_up, down)
        ups.append(a * 1000)
        downs.append(b * 1000)
    print("  %-8s start %9.1f   stop %9.1f" % (name, statistics.median(ups), statistics.median(downs)))
PY
