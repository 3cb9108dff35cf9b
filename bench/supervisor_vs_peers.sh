#!/bin/bash
# The corvane supervisor side by side with runit's runsv and s6's s6-supervise, in one run, on
# the same child (sh -c 'exec sleep N'). For each it prints: steady RSS, PSS and anonymous memory
# of the supervisor process, voluntary context switches and CPU time over an idle period (with,
# for scale, a C loop that makes only the calls corvane's idle pass must make), the
# time from SIGKILL of the child to the new child's start, the time from a stop request to the
# child being gone (corvane: SIGINT with -wait=0), and the heap allocations per child restart
# (an LD_PRELOAD malloc counter built here, which a static program does not load: n/a there,
# and bench/link_candidates.sh counts with breakpoints instead); then the mean memory figures over
# fresh starts of all three side by side, without the counter. corvane runs as an installed
# service would (`corvane run NAME` on a configuration file), without a log.
# Not part of CI. runit and s6 are installed inside a throwaway overlay of a private mount and
# PID namespace, so the host is left as it was. Run as root from the repository:
#   bash bench/supervisor_vs_peers.sh [PROGRAM] [IDLE_SECONDS] [RESTARTS] [FRESH_STARTS]
# PROGRAM defaults to build/x64/corvane64, IDLE_SECONDS to 30, RESTARTS to 5, FRESH_STARTS
# (the rounds of the closing memory means) to 10.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  program=$(realpath "${1:-build/x64/corvane64}")
  [ -x "$program" ] || { echo "no program at $program (build first)"; exit 1; }
  exec unshare --mount --propagation private --pid --fork --mount-proc -- \
    bash "$0" --inside "$program" "${2:-30}" "${3:-5}" "${4:-10}"
fi
program=$2
idle=$3
restarts=$4
fresh=$5

work=$(mktemp -d /tmp/corvane-bench-XXXXXX)
trap 'cd /; umount -l "$work" 2>/dev/null; rm -rf "$work"' EXIT
# shellcheck source=bench/peer_overlay.sh
. "$(dirname "$0")/peer_overlay.sh"
enter_peer_overlay "$work"

# Counts malloc, calloc, realloc and aligned allocations of the process it was loaded into (not
# of a forked child before its exec) in a shared counter file named by MALLOC_COUNT_DIR and pid.
cat >"$work/malloc_count.c" <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

static volatile uint64_t* counter;
static pid_t owner;

__attribute__((constructor)) static void Start(void) {
  const char* dir = getenv("MALLOC_COUNT_DIR");
  if (dir == NULL) return;
  char path[4096];
  snprintf(path, sizeof path, "%s/%ld", dir, (long)getpid());
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ftruncate(fd, 8) != 0) return;
  void* map = mmap(NULL, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return;
  owner = getpid();
  counter = (volatile uint64_t*)map;
}

static void Count(void) {
  if (counter != NULL && getpid() == owner) __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
}

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) { Count(); return __libc_malloc(n); }
void* calloc(size_t a, size_t b) { Count(); return __libc_calloc(a, b); }
void* realloc(void* p, size_t n) { Count(); return __libc_realloc(p, n); }
void* memalign(size_t a, size_t n) { Count(); return __libc_memalign(a, n); }
void* aligned_alloc(size_t a, size_t n) { Count(); return __libc_memalign(a, n); }
int posix_memalign(void** r, size_t a, size_t n) {
  Count();
  *r = __libc_memalign(a, n);
  return *r == NULL ? 12 : 0;
}
EOF
cc -O2 -shared -fPIC -o "$work/malloc_count.so" "$work/malloc_count.c"
# The 32-bit program needs its own; the loader skips the one of the other word size.
preload=$work/malloc_count.so
if cc -m32 -O2 -shared -fPIC -o "$work/malloc_count32.so" "$work/malloc_count.c" 2>/dev/null; then
  preload="$preload $work/malloc_count32.so"
fi
mkdir -p "$work/counts"

# The floor for the idle figures (bench/idle_floor.c), measured in the same window. Wake-up
# cost varies a lot between machines and from minute to minute on a VM.
cc -O2 -o "$work/idle_floor" "$(dirname "$0")/idle_floor.c"

child="exec sleep 100000"
for peer in runit s6; do
  mkdir -p "$work/$peer/sleep"
  printf '#!/bin/sh\nexec sh -c %s\n' "'$child'" >"$work/$peer/sleep/run"
  chmod 755 "$work/$peer/sleep/run"
done

export MALLOC_COUNT_DIR=$work/counts
export LD_PRELOAD=$preload
runsv "$work/runit/sleep" </dev/null >/dev/null 2>&1 &
runsv_pid=$!
s6-supervise "$work/s6/sleep" </dev/null >/dev/null 2>&1 &
s6_pid=$!
# The fresh starts at the end kill both; the shell need not report it.
disown "$runsv_pid" "$s6_pid"
# corvane as an installed service would run it (the configuration lives in the overlay).
mkdir -p /var/lib/corvane
cat >/var/lib/corvane/bench-supervisor <<EOF
notify=$work/notify
dir=
cmd='/bin/sh' '-c' '$child'
pid=$work/corvane.pid
log=
wait=0
nix_user=
nix_group=
EOF
"$program" run bench-supervisor </dev/null >/dev/null 2>&1 &
corvane_pid=$!
unset LD_PRELOAD MALLOC_COUNT_DIR
"$work/idle_floor" "$work/notify" &
floor_pid=$!

/usr/bin/python3 - "$work" "$idle" "$restarts" "$corvane_pid" "$runsv_pid" "$s6_pid" \
  "$floor_pid" "$program" "$fresh" <<'PY'
import os, signal, statistics, subprocess, sys, time

work, idle, restarts = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pids = {"corvane": int(sys.argv[4]), "runsv": int(sys.argv[5]), "s6-supervise": int(sys.argv[6])}
floor_pid = int(sys.argv[7])
program, fresh = sys.argv[8], int(sys.argv[9])

def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []

def is_sleep(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip() == "sleep"
    except OSError:
        return False

def sleeping_child(pid, deadline=10):
    end = time.time() + deadline
    while time.time() < end:
        for c in children(pid):
            if is_sleep(c):
                return c
        time.sleep(0.001)
    sys.exit("no child under %d" % pid)

def rollup(pid):
    fields = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1])
    return fields

def breakdown(pid):
    """RSS by mapping kind: the program's file, each shared library, and anonymous memory."""
    parts, name = {}, None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5 and ":" in head[3]:
                name = os.path.basename(head[5]) if len(head) > 5 and head[5].startswith("/") \
                    else "anon"
            elif head[0] == "Rss:":
                parts[name] = parts.get(name, 0) + int(head[1])
    return ", ".join("%s %d" % (k, v) for k, v in sorted(parts.items(), key=lambda kv: -kv[1])
                     if v)

def switches(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])

def cpu_ns(pid):
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])

def allocations(pid):
    try:
        with open("%s/counts/%d" % (work, pid), "rb") as f:
            return int.from_bytes(f.read(8), "little")
    except OSError:
        return None

for name, pid in pids.items():
    sleeping_child(pid)
time.sleep(2)  # past start-up, and each child older than the peers' one-second spawn guard

print("=== memory of the supervisor process (kB, smaps_rollup; each carries the same malloc "
      "counter)")
memory = {name: rollup(pid) for name, pid in pids.items()}
for name, m in memory.items():
    print("  %-13s RSS %6d   PSS %6d   anonymous %6d" % (name, m["Rss"], m["Pss"], m["Anonymous"]))
    print("  %-13s   by mapping: %s" % ("", breakdown(pids[name])))

print("=== idle for %d s: voluntary context switches and CPU time" % idle)
idled = dict(pids, floor=floor_pid)
before = {name: (switches(pid), cpu_ns(pid)) for name, pid in idled.items()}
time.sleep(idle)
idle_figures = {}
for name, pid in idled.items():
    s, c = switches(pid) - before[name][0], cpu_ns(pid) - before[name][1]
    idle_figures[name] = (s, c)
    label = "   (a C loop making only the same calls)" if name == "floor" else ""
    print("  %-13s wake-ups %4d   CPU %8.3f ms%s" % (name, s, c / 1e6, label))
os.kill(floor_pid, signal.SIGTERM)

print("=== SIGKILL of the child to the new child's start, %d restarts each (ms)" % restarts)
restart = {}
alloc = {}
for name, pid in pids.items():
    times = []
    start_count = allocations(pid)
    for _ in range(restarts):
        old = sleeping_child(pid)
        time.sleep(1.2)  # the child has lived past the peers' one-second spawn guard
        begin = time.perf_counter()
        os.kill(old, signal.SIGKILL)
        while True:
            new = [c for c in children(pid) if c != old]
            if new:
                break
            time.sleep(0.0002)
        times.append((time.perf_counter() - begin) * 1000)
        sleeping_child(pid)
    end_count = allocations(pid)
    restart[name] = statistics.median(times)
    alloc[name] = None if start_count is None or end_count is None else \
        (end_count - start_count) / restarts
    extra = ""
    if name == "corvane":
        extra = "   (%.2f ms past the fixed 1000 ms pause)" % (restart[name] - 1000)
    print("  %-13s median %8.2f   min %8.2f   max %8.2f%s" %
          (name, restart[name], min(times), max(times), extra))

print("=== heap allocations per child restart (malloc counter)")
for name in pids:
    value = alloc[name]
    print("  %-13s %s" % (name, "n/a" if value is None else "%.1f" % value))

print("=== stop request to the child being gone (ms)")
stop = {}
requests = {
    "corvane": lambda: os.kill(pids["corvane"], signal.SIGINT),
    "runsv": lambda: subprocess.run(["sv", "down", work + "/runit/sleep"], check=True,
                                    stdout=subprocess.DEVNULL),
    "s6-supervise": lambda: subprocess.run(["s6-svc", "-d", work + "/s6/sleep"], check=True),
}
for name, pid in pids.items():
    victim = sleeping_child(pid)
    time.sleep(0.5)
    begin = time.perf_counter()
    requests[name]()
    # Gone means reaped: the zombie's /proc entry stays until its parent collects it.
    while os.path.exists("/proc/%d" % victim):
        time.sleep(0.0002)
    stop[name] = (time.perf_counter() - begin) * 1000
    print("  %-13s %8.2f" % (name, stop[name]))

print("=== corvane against the peers (ratios)")
for peer in ("runsv", "s6-supervise"):
    m, p = memory["corvane"], memory[peer]
    print("  vs %-13s RSS %.2f   PSS %.2f   anonymous %.2f   restart-past-pause %s   stop %.2f" %
          (peer, m["Rss"] / p["Rss"], m["Pss"] / p["Pss"], m["Anonymous"] / p["Anonymous"],
           "%.2f" % ((restart["corvane"] - 1000) / restart[peer]) if restart[peer] else "n/a",
           stop["corvane"] / stop[peer] if stop[peer] else float("nan")))

# One process's RSS depends on where libc was loaded: the kernel maps the cached pages of a
# 64 KiB window around each page touched, and the windows fall differently with each load
# address, so a single sample moves by up to 100 kB. The means over fresh starts compare the
# programs.
print("=== steady RSS over %d fresh starts each, side by side, without the malloc counter (kB)" %
      fresh)
for pid in (pids["runsv"], pids["s6-supervise"]):
    for c in children(pid):
        os.kill(c, signal.SIGKILL)
    os.kill(pid, signal.SIGKILL)
time.sleep(0.5)
commands = {"corvane": [program, "run", "bench-supervisor"],
            "runsv": ["runsv", work + "/runit/sleep"],
            "s6-supervise": ["s6-supervise", work + "/s6/sleep"]}
env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "MALLOC_COUNT_DIR")}
samples = {name: [] for name in commands}
for _ in range(fresh):
    procs = {name: subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, env=env)
             for name, cmd in commands.items()}
    for p in procs.values():
        sleeping_child(p.pid)
    time.sleep(2.5)  # past start-up and the first idle pass
    for name, p in procs.items():
        samples[name].append(rollup(p.pid))
    for p in procs.values():
        kids = children(p.pid)
        p.kill()
        p.wait()
        for c in kids:
            os.kill(c, signal.SIGKILL)
means = {}
for name, runs in samples.items():
    rss = [r["Rss"] for r in runs]
    means[name] = {k: statistics.mean(r[k] for r in runs) for k in ("Rss", "Pss", "Anonymous")}
    print("  %-13s RSS mean %7.1f   min %5d   max %5d   PSS mean %6.1f   anonymous mean %6.1f" %
          (name, means[name]["Rss"], min(rss), max(rss), means[name]["Pss"],
           means[name]["Anonymous"]))
for peer in ("runsv", "s6-supervise"):
    print("  vs %-13s RSS %.3f   PSS %.3f   anonymous %.3f" %
          (peer, means["corvane"]["Rss"] / means[peer]["Rss"],
           means["corvane"]["Pss"] / means[peer]["Pss"],
           means["corvane"]["Anonymous"] / means[peer]["Anonymous"]))
PY
kill "$corvane_pid" "$runsv_pid" "$s6_pid" "$floor_pid" 2>/dev/null || true
