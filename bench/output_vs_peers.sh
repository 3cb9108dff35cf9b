#!/bin/bash
# What keeping a service's output costs: corvane's supervisor and its logger process side by
# side with runit's svlogd and s6's s6-log, in one run, each fed the same output by the same
# program (fixed 100-byte lines written as fast as a pipe takes them), each rotating at 10 MiB
# and keeping 5 files. For each it prints the CPU time per MiB relayed (median of the rounds,
# from /proc/PID/schedstat between the start of the output and the moment the last byte has
# been read, /proc/PID/io) and the memory of the process that writes the file once it has;
# then the idle figures of two corvane supervisors whose service prints nothing, one with
# -output= and one without, over the same window: wake-ups and CPU of the supervisors and of
# the logger, and then, over a second window (strace's stops would count as wake-ups), the
# system calls of each supervisor's idle passes, which must be one ppoll and two newfstatat.
# Not part of CI. runit and s6 are installed inside a throwaway overlay of a private mount and
# PID namespace, so the host is left as it was. Run as root from the repository:
#   bash bench/output_vs_peers.sh [PROGRAM] [MIB] [ROUNDS] [IDLE_SECONDS]
# PROGRAM defaults to build/x64/corvane64, MIB (output per round) to 64, ROUNDS to 5,
# IDLE_SECONDS to 20.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  program=$(realpath "${1:-build/x64/corvane64}")
  [ -x "$program" ] || { echo "no program at $program (build first)"; exit 1; }
  command -v strace >/dev/null || { echo "strace is needed for the idle passes"; exit 1; }
  exec unshare --mount --propagation private --pid --fork --mount-proc -- \
    bash "$0" --inside "$program" "${2:-64}" "${3:-5}" "${4:-20}"
fi
program=$2
mib=$3
rounds=$4
idle=$5

work=$(mktemp -d /tmp/corvane-bench-XXXXXX)
trap 'cd /; umount -l "$work" 2>/dev/null; rm -rf "$work"' EXIT
# shellcheck source=bench/peer_overlay.sh
. "$(dirname "$0")/peer_overlay.sh"
enter_peer_overlay "$work"

# The service: waits for GO to appear, writes LINES lines of exactly 100 bytes to its standard
# output through stdio (full buffering, as a program's output to a pipe is), then waits for
# STOP to appear.
cat >"$work/emit.c" <<'EOF'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const long lines = atol(argv[1]);
  while (access(argv[2], F_OK) != 0) usleep(1000);
  char line[101];
  for (long i = 0; i < lines; ++i) {
    int n = snprintf(line, sizeof line, "2027-01-02T05:25:20.%06ld web[4242]: GET /index.html 200 "
                     "5123 bytes in 0.002 s #%ld ", i % 1000000, i);
    memset(line + n, '.', 99 - n);
    line[99] = '\n';
    if (fwrite(line, 1, 100, stdout) != 100) return 3;
  }
  fflush(stdout);
  while (access(argv[3], F_OK) != 0) usleep(10000);
  return 0;
}
EOF
cc -O2 -o "$work/emit" "$work/emit.c"
lines=$((mib * 1048576 / 100))

mkdir -p /var/lib/corvane "$work/svlogd" "$work/s6log" "$work/corvane" "$work/idle"
printf 's10485760\nn5\n' >"$work/svlogd/config"
# corvane as an installed service would run it (the configuration lives in the overlay).
cat >/var/lib/corvane/bench-output <<EOF
notify=$work/notify
dir=
cmd='$work/emit' '$lines' '$work/go' '$work/notify.stop'
pid=$work/corvane.pid
log=
wait=5000
nix_user=
nix_group=
output=$work/corvane/out
output_size=10485760
output_keep=5
EOF
for variant in with without; do
  cat >/var/lib/corvane/bench-idle-$variant <<EOF
notify=$work/idle/notify-$variant
dir=
cmd='/bin/sleep' '100000'
pid=$work/idle/$variant.pid
log=
wait=0
nix_user=
nix_group=
EOF
done
echo "output=$work/idle/out" >>/var/lib/corvane/bench-idle-with

/usr/bin/python3 - "$work" "$program" "$lines" "$rounds" "$idle" <<'PY'
import os, re, signal, statistics, subprocess, sys, time

work, program, lines, rounds, idle = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), \
    int(sys.argv[5])
total = lines * 100
devnull = subprocess.DEVNULL
go, stop = work + "/go", work + "/notify.stop"

def cpu_ns(pid):
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])

def rchar(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])

def switches(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])

def rollup(pid):
    fields = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1])
    return fields

def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []

def wait_for(test, seconds=120):
    end = time.time() + seconds
    while not test():
        if time.time() > end:
            sys.exit("timed out")
        time.sleep(0.001)

def pid_file(path):
    try:
        with open(path) as f:
            ids = f.read().split()
        return [int(x) for x in ids] if len(ids) == 2 else None
    except OSError:
        return None

def clear(*paths):
    for path in paths:
        if os.path.exists(path):
            os.remove(path)

def measure(pids, reader):
    """CPU of pids from the first byte of output to the last byte read by reader, and the
    reader's memory then."""
    time.sleep(0.5)  # past start-up
    base = [cpu_ns(p) for p in pids]
    open(go, "w").close()
    wait_for(lambda: rchar(reader) >= total)
    used = [cpu_ns(p) - b for p, b in zip(pids, base)]
    return used, rollup(reader)

def corvane_round():
    clear(go, stop, work + "/corvane.pid")
    sup = subprocess.Popen([program, "run", "bench-output"], stdin=devnull, stdout=devnull,
                           stderr=devnull)
    wait_for(lambda: pid_file(work + "/corvane.pid") is not None)
    service = pid_file(work + "/corvane.pid")[1]
    logger = [c for c in children(sup.pid) if c != service][0]
    used, memory = measure([sup.pid, logger], logger)
    os.kill(sup.pid, signal.SIGTERM)
    sup.wait()
    return used, memory

def peer_round(command):
    clear(go, stop)
    emitter = subprocess.Popen([work + "/emit", str(lines), go, stop], stdin=devnull,
                               stdout=subprocess.PIPE)
    peer = subprocess.Popen(command, stdin=emitter.stdout, stdout=devnull, stderr=devnull)
    emitter.stdout.close()
    used, memory = measure([peer.pid], peer.pid)
    open(stop, "w").close()
    emitter.wait()
    peer.wait()
    return used, memory

peers = {"svlogd": ["svlogd", work + "/svlogd"],
         "s6-log": ["s6-log", "n5", "s10485760", work + "/s6log"]}
results = {"corvane": [], "corvane supervisor": [], "corvane logger": []}
results.update({name: [] for name in peers})
memory = {}
mib = total / 1048576.0
for _ in range(rounds):
    (sup_ns, logger_ns), memory["corvane logger"] = corvane_round()
    results["corvane"].append((sup_ns + logger_ns) / mib)
    results["corvane supervisor"].append(sup_ns / mib)
    results["corvane logger"].append(logger_ns / mib)
    for name, command in peers.items():
        (ns,), memory[name] = peer_round(command)
        results[name].append(ns / mib)

print("=== CPU per MiB relayed into a rotated file (%.0f MiB a round, %d rounds; microseconds)"
      % (mib, rounds))
for name, values in results.items():
    print("  %-19s median %8.1f   min %8.1f   max %8.1f" %
          (name, statistics.median(values) / 1e3, min(values) / 1e3, max(values) / 1e3))
median = {name: statistics.median(values) for name, values in results.items()}
for name in peers:
    print("  corvane (supervisor + logger) vs %-7s %.2f" % (name, median["corvane"] / median[name]))
print("=== memory of the process that writes the file (kB, smaps_rollup, after the output)")
for name, m in memory.items():
    print("  %-19s RSS %6d   PSS %6d   anonymous %6d" % (name, m["Rss"], m["Pss"], m["Anonymous"]))

print("=== idle for %d s, the service printing nothing: wake-ups and CPU" % idle)
sups = {}
for variant in ("with", "without"):
    clear(work + "/idle/%s.pid" % variant)
    sups[variant] = subprocess.Popen([program, "run", "bench-idle-" + variant], stdin=devnull,
                                     stdout=devnull, stderr=devnull)
for variant in sups:
    wait_for(lambda: pid_file(work + "/idle/%s.pid" % variant) is not None)
time.sleep(2.5)  # past start-up and the first idle pass
watched = {"supervisor, -output=": sups["with"].pid,
           "supervisor, none": sups["without"].pid}
service = pid_file(work + "/idle/with.pid")[1]
watched["its logger"] = [c for c in children(sups["with"].pid) if c != service][0]
before = {name: (switches(pid), cpu_ns(pid)) for name, pid in watched.items()}
time.sleep(idle)
for name, pid in watched.items():
    s, c = switches(pid) - before[name][0], cpu_ns(pid) - before[name][1]
    print("  %-21s wake-ups %4d   CPU %8.3f ms" % (name, s, c / 1e6))
traces = {}
tracers = {}
for variant in sups:
    traces[variant] = work + "/idle/strace-" + variant
    tracers[variant] = subprocess.Popen(["strace", "-p", str(sups[variant].pid), "-o",
                                         traces[variant]], stdout=devnull, stderr=devnull)
time.sleep(min(idle, 10))
for tracer in tracers.values():
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
print("=== system calls of the idle passes (strace, %d s, each supervisor)" % min(idle, 10))
for variant in sups:
    calls = {}
    with open(traces[variant]) as f:
        for line in f:
            m = re.match(r"([a-z_0-9]+)\(", line)
            if m:
                calls[m.group(1)] = calls.get(m.group(1), 0) + 1
    passes = calls.get("ppoll", 0)
    others = {k: v for k, v in calls.items() if k not in ("ppoll", "newfstatat")}
    # strace attaches and detaches inside a pass: the first and the last may be partial.
    verdict = "one ppoll and two newfstatat a pass" if passes and \
        2 * passes - 4 <= calls.get("newfstatat", 0) <= 2 * passes and not others \
        else "NOT AS EXPECTED"
    print("  %-8s -output=: %s   (%s)" % (variant, ", ".join(
        "%s %d" % kv for kv in sorted(calls.items())), verdict))
for p in sups.values():
    os.kill(p.pid, signal.SIGTERM)
    p.wait()
PY
