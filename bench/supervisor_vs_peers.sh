#!/bin/bash
# The corvane supervisor side by side with runit's runsv, s6's s6-supervise, daemontools'
# supervise, supervisord and libslack's daemon, in one run, each supervising the same service
# (bench/sleeper.c, exec'd directly: the run files of the three that take one are links to it).
# It prints one table per metric, through bench/harness.py:
# - memory of one supervisor (RSS, PSS, USS, anonymous) over fresh starts of all kinds side by
#   side, and the PSS each further supervisor adds with 20 and with 200 of one kind running;
# - idle: voluntary context switches and CPU time per window, beside a C loop that makes only
#   the calls corvane's quiet pass must make (bench/idle_floor.c), and a self-check that an idle
#   pass of each corvane program makes exactly those calls (strace);
# - restart: SIGKILL of a service that has run 1.3 s to its new exec, and to the first new
#   process under the supervisor;
# - heap allocations per restart (an LD_PRELOAD malloc counter built here, which a static
#   program does not load: corvane shows none, and bench/link_candidates.sh counts its
#   allocations with breakpoints instead).
# corvane runs as an installed service would (`corvane run NAME` on a configuration file),
# without a log. bench/control_vs_peers.sh times the commands (start, stop, status).
# Not part of CI. The peers are installed inside a throwaway overlay of a private mount and PID
# namespace, so the host is left as it was. Run as root from the repository:
#   bash bench/supervisor_vs_peers.sh [PROGRAMS] [ROUNDS] [IDLE_SECONDS] [COUNTS] [SCALE_ROUNDS]
# PROGRAMS (one word each) defaults to build/x64/corvane64 and build/x86/corvane32, those that
# are built; ROUNDS (restarts, fresh starts and idle windows) to 5; IDLE_SECONDS (one window) to
# 10; COUNTS (supervisors at once) to "20 200"; SCALE_ROUNDS (of those) to 1.
set -euo pipefail

bench=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/peer_overlay.sh
. "$bench/peer_overlay.sh"
bench_namespace "$0" "$@"

bench_programs "${1:-}"
rounds=${2:-5}
idle=${3:-10}
counts=${4:-20 200}
scale_rounds=${5:-1}
command -v strace >/dev/null || { echo "strace is needed for the idle self-check"; exit 1; }

bench_overlay "${BENCH_PEERS[@]}"

# Counts malloc, calloc, realloc and aligned allocations of the process it was loaded into in a
# shared counter file named by MALLOC_COUNT_DIR and pid. A process that forks on without exec
# (daemon going into the background) counts on in a file of its new pid.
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
  counter = NULL;
  owner = getpid();
  if (dir == NULL) return;
  char path[4096];
  snprintf(path, sizeof path, "%s/%ld", dir, (long)owner);
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ftruncate(fd, 8) != 0) return;
  void* map = mmap(NULL, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return;
  counter = (volatile uint64_t*)map;
}

static void Count(void) {
  if (getpid() != owner) Start();
  if (counter != NULL) __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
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
mkdir -p "$work/counts"
# The floor for the idle figures, measured in the same windows: wake-up cost varies a lot
# between machines and from minute to minute on a VM.
cc -O2 -o "$work/idle_floor" "$bench/idle_floor.c"
# Under /usr (overlaid): daemon refuses to run a program reached through a world-writable
# directory such as /tmp.
mkdir -p /usr/local/libexec
cc -O2 -o /usr/local/libexec/corvane-bench-sleeper "$bench/sleeper.c"

PYTHONPATH=$bench /usr/bin/python3 -B - "$work" "$rounds" "$idle" "$counts" "$scale_rounds" \
  "${programs[@]}" <<'PY'
import os, signal, statistics, subprocess, sys, time
import harness as h

work, rounds, idle, counts, scale_rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
    [int(c) for c in sys.argv[4].split()], int(sys.argv[5])
h.set_service("/usr/local/libexec/corvane-bench-sleeper")
kinds = h.kinds(work, sys.argv[6:])
plain = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "MALLOC_COUNT_DIR")}
counted = dict(plain, LD_PRELOAD=work + "/malloc_count.so", MALLOC_COUNT_DIR=work + "/counts")
conditions = ("each supervising one sleeping service, no log; runsv, s6-supervise and supervise "
              "without the scanner that starts them (one per machine);",
              "supervisord is one process for all its programs; daemon forked into the "
              "background; corvane runs as an installed service (`corvane run NAME`)")


def up(kind, env):
    kind.launch(0, env)


def service_of(kind):
    return h.wait_for(lambda: h.services_under(kind.supervisor(0)), 30,
                      "the service of " + kind.name)[0]


# --- memory: one supervisor, over fresh starts of all kinds side by side ---
one = h.Table("memory of one supervisor, fresh starts of every kind side by side, read 2.5 s "
              "after its service started", "kB, smaps_rollup", 0, notes=conditions)
samples = {k.name: [] for k in kinds}
for _ in range(rounds):
    for k in kinds:
        up(k, plain)
    for k in kinds:
        service_of(k)
    time.sleep(2.5)  # past start-up and the first idle pass
    for k in kinds:
        samples[k.name].append(h.rollup(k.supervisor(0)))
    for k in kinds:
        k.end()
for k in kinds:
    for label, field in (("RSS", "Rss"), ("PSS", "Pss"), ("USS", "Uss"),
                         ("anonymous", "Anonymous")):
        one.add(k.name, label, [s[field] for s in samples[k.name]])
one.print()

# --- memory: what each further supervisor adds, one kind at a time ---
scale = h.Table("PSS each further supervisor adds, one kind at a time: (PSS of all N - PSS of "
                "the first alone) / (N - 1)", "kB", 1,
                notes=("supervisors only (their services not counted); supervisord: what its one "
                       "process grows by per further program",))
pss = {}
for k in kinds:
    for _ in range(scale_rounds):
        h.launch_many(k, 1, plain)
        time.sleep(2.5)
        first = sum(h.rollup(p)["Pss"] for p in k.supervisors())
        pss.setdefault((k.name, 1), []).append(first)
        for n in counts:
            pids = h.launch_many(k, n, plain)
            time.sleep(2.5)
            total = sum(h.rollup(p)["Pss"] for p in pids)
            pss.setdefault((k.name, n), []).append((total - first) / (n - 1))
        k.end()
for k in kinds:
    scale.add(k.name, "PSS of the first", pss[(k.name, 1)])
    for n in counts:
        scale.add(k.name, "adds, %d running" % n, pss[(k.name, n)])
scale.print()

# --- idle, then restarts, on supervisors that carry the malloc counter ---
for k in kinds:
    up(k, counted)
floor = subprocess.Popen([work + "/idle_floor", work + "/floor.notify"])
for k in kinds:
    service_of(k)
time.sleep(2.5)
watched = [(k.name, k.supervisor(0)) for k in kinds] + [("C loop", floor.pid)]
idle_table = h.Table("idle, windows of %d s, every kind at once" % idle,
                     "per window; CPU in ms", 3, also=("C loop",), notes=(
                         "wake-ups: voluntary context switches; CPU: /proc/PID/schedstat; the C "
                         "loop (bench/idle_floor.c, glibc) makes only the calls of corvane's "
                         "quiet pass",))
figures = {name: ([], []) for name, _ in watched}
for _ in range(rounds):
    before = {name: (h.switches(pid), h.cpu_ns(pid)) for name, pid in watched}
    time.sleep(idle)
    for name, pid in watched:
        figures[name][0].append(h.switches(pid) - before[name][0])
        figures[name][1].append((h.cpu_ns(pid) - before[name][1]) / 1e6)
for name, _ in watched:
    idle_table.add(name, "wake-ups", figures[name][0])
    idle_table.add(name, "CPU", figures[name][1])
idle_table.print()
floor.kill()
floor.wait()

print()
print("=== self-check: the calls of corvane's idle passes (strace, 6.5 s each)")
for k in kinds:
    if isinstance(k, h.Corvane):
        bits = h.word_size(k.program)
        calls = h.trace_idle(k.supervisor(0), 6.5, "%s/strace-%s" % (work, k.name))
        verdict, passes = h.check_idle_pass(calls, bits)
        print("  %-12s %d whole passes: %s" % (k.name, passes, verdict))


def allocations(pid):
    try:
        with open("%s/counts/%d" % (work, pid), "rb") as f:
            return int.from_bytes(f.read(8), "little")
    except OSError:
        return None


restart = h.Table("restart: SIGKILL of a service that has run >= 1.3 s -> the new one", "ms",
                  2, notes=(
                      "new process: the first process under the supervisor that was not there "
                      "before; service exec'd: the first new one whose /proc/PID/exe is the "
                      "service's program",
                      "corvane's figure includes its fixed 1000 ms pause before a restart; "
                      "s6-supervise's and supervisord's their own waits"))
heap = h.Table("heap allocations per restart (malloc counter, between two kills)", "calls", 1,
               notes=("n/a where the counter is not loaded (a static program)",))
times = {k.name: ([], []) for k in kinds}
counts_at = {k.name: [] for k in kinds}
for _ in range(rounds):
    for k in kinds:
        sup = k.supervisor(0)
        old = service_of(k)
        while h.age(old) < 1.3:
            time.sleep(0.01)
        before = set(h.descendants(sup))
        counts_at[k.name].append(allocations(sup))
        begin = h.now_ms()
        os.kill(old, signal.SIGKILL)
        seen = h.watch(begin, {
            "new": lambda: any(p not in before for p in h.descendants(sup)),
            "exec": lambda: any(p != old for p in h.services_under(sup))}, 10)
        times[k.name][0].append(seen["new"])
        times[k.name][1].append(seen["exec"])
time.sleep(0.5)
for k in kinds:
    counts_at[k.name].append(allocations(k.supervisor(0)))
    restart.add(k.name, "new process", times[k.name][0])
    restart.add(k.name, "service exec'd", times[k.name][1])
    c = counts_at[k.name]
    per = [b - a for a, b in zip(c, c[1:])] if None not in c else []
    heap.add(k.name, "per restart", per, "" if per else "n/a")
restart.print()
heap.print()
for k in kinds:
    k.end()
PY
