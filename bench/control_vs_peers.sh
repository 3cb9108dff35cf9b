#!/bin/bash
# What the commands cost as a user meets them: `corvane start`, `stop` and `status` side by side
# with runit's sv, s6's s6-svc and s6-svstat, daemontools' svc and svstat, supervisorctl and
# libslack's daemon, all in one run and on the same service (bench/sleeper.c). It prints one
# table per metric, through bench/harness.py:
# - stop: the command issued -> the command returned, the service gone, and the supervisor gone
#   for the kinds whose stop ends it (corvane, daemon);
# - start: the command issued -> the service exec'd, and -> the command returned;
# - status: back to back (blocks of calls in a row, the kinds in turn: the caches and
#   /proc/locks stay warm) and alone (one call every 250 ms, alternating between the kinds, as a person or a
#   monitoring check calls it).
# Not part of CI. The peers are installed inside a throwaway overlay of a private mount and PID
# namespace, so the host is left as it was. Run as root from the repository:
#   bash bench/control_vs_peers.sh [PROGRAMS] [ROUNDS] [STATUS_CALLS] [ALONE_CALLS]
# PROGRAMS (one word each) defaults to build/x64/corvane64 and build/x86/corvane32, those that
# are built; ROUNDS (of stop then start) to 3; STATUS_CALLS (back to back, each kind, about)
# to 100; ALONE_CALLS (each kind) to 20.
set -euo pipefail

bench=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/peer_overlay.sh
. "$bench/peer_overlay.sh"
bench_namespace "$0" "$@"

bench_programs "${1:-}"
rounds=${2:-3}
calls=${3:-100}
alone=${4:-20}

bench_overlay "${BENCH_PEERS[@]}"
# Under /usr (overlaid): daemon refuses to run a program reached through a world-writable
# directory such as /tmp.
mkdir -p /usr/local/libexec
cc -O2 -o /usr/local/libexec/corvane-bench-sleeper "$bench/sleeper.c"

PYTHONPATH=$bench /usr/bin/python3 -B - "$work" "$rounds" "$calls" "$alone" "${programs[@]}" \
  <<'PY'
import os, sys, time
import harness as h

work, rounds, calls, alone = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
h.set_service("/usr/local/libexec/corvane-bench-sleeper")
kinds = h.kinds(work, sys.argv[5:])


def services():
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and h.is_service(int(entry)):
            found.append(int(entry))
    return found


def bring_up(k):
    """The service up under a supervisor, by the kind's own start for the kinds whose start
    launches the supervisor, else by launching the supervisor."""
    if k.start_launches:
        code = h.Command(k.up_argv(0)).wait()
        if code != 0:
            sys.exit("%s failed with %d" % (k.start_command, code))
        k.started(0)
    else:
        k.launch(0)
    return h.wait_for(lambda: h.services_under(k.supervisor(0)), 30, k.name)[0]


for k in kinds:
    bring_up(k)

stop = h.Table("stop: the command issued -> each event", "ms", 2, notes=(
    "service gone, supervisor gone: ended (a zombie counts); '-' where the stop leaves the "
    "supervisor running",
    "corvane's service ignores its stop file, so corvane ends it at once (wait=0); every "
    "peer's ends on the SIGTERM its stop sends"))
start = h.Table("start: the command issued -> each event", "ms", 2, notes=(
    "corvane and daemon start their supervisor with the service; sv, s6-svc, svc and "
    "supervisorctl ask a supervisor that is already running",))
stop_times = {k.name: ([], [], []) for k in kinds}
start_times = {k.name: ([], []) for k in kinds}
failures = []
for _ in range(rounds):
    for k in kinds:
        sup = k.supervisor(0)
        service = h.wait_for(lambda: h.services_under(sup), 30, k.name)[0]
        while h.age(service) < 1.3:  # past every peer's guard against a quick respawn
            time.sleep(0.01)
        begin = h.now_ms()
        command = h.Command(k.down_argv(0))
        events = {"returned": command.returned, "service": lambda: not h.alive(service)}
        if k.stop_ends_supervisor:
            events["supervisor"] = lambda: not h.alive(sup)
        seen = h.watch(begin, events, 30)
        if command.wait() != 0:
            failures.append("%s: exit %d" % (" ".join(command.argv), command.code))
        for slot, name in enumerate(("returned", "service", "supervisor")):
            stop_times[k.name][slot].append(seen.get(name))
        if k.stop_ends_supervisor:
            k.procs.pop(0, None)

        time.sleep(0.3)  # the stop settled, as between two commands a person types
        before = set(services())
        begin = h.now_ms()
        command = h.Command(k.up_argv(0))
        seen = h.watch(begin, {"exec": lambda: any(p not in before for p in services()),
                               "returned": command.returned}, 30)
        if command.wait() != 0:
            failures.append("%s: exit %d" % (" ".join(command.argv), command.code))
        start_times[k.name][0].append(seen["exec"])
        start_times[k.name][1].append(seen["returned"])
        if k.start_launches:
            k.started(0)
for k in kinds:
    stop.add(k.name, "command returned", stop_times[k.name][0], k.stop_command)
    stop.add(k.name, "service gone", stop_times[k.name][1])
    stop.add(k.name, "supervisor gone", stop_times[k.name][2])
    start.add(k.name, "service exec'd", start_times[k.name][0], k.start_command)
    start.add(k.name, "command returned", start_times[k.name][1])
stop.print()
start.print()

for k in kinds:
    h.wait_for(lambda: h.services_under(k.supervisor(0)), 30, k.name)
time.sleep(1)
status = h.Table("status of a running service", "ms per call", 3, notes=(
    "back to back: blocks of 10 calls in a row, the kinds in turn, the first call of each "
    "block left out (warm-up); alone: one call every 250 ms, alternating between the kinds",))
back, spaced = {k.name: [] for k in kinds}, {k.name: [] for k in kinds}


def call(k, into):
    elapsed, code = h.run(k.status_argv(0))
    into[k.name].append(elapsed)
    if code != 0:
        failures.append("%s: exit %d" % (" ".join(k.status_argv(0)), code))


block = 10
for _ in range(max(1, calls // (block - 1))):
    for k in kinds:
        h.run(k.status_argv(0))  # warm-up: the kind before may have left the caches cold
        for _ in range(block - 1):
            call(k, back)
for _ in range(alone):
    for k in kinds:
        time.sleep(0.25)
        call(k, spaced)
for k in kinds:
    status.add(k.name, "back to back", back[k.name], k.status_command)
    status.add(k.name, "alone", spaced[k.name])
status.print()
for k in kinds:
    k.end()
if failures:
    print()
    print("=== commands that failed (%d)" % len(failures))
    for line in sorted(set(failures)):
        print("  " + line)
    sys.exit(1)
PY
