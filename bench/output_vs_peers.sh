#!/bin/bash
# What keeping a service's output costs: corvane's supervisor and its logger process side by
# side with runit's svlogd, s6's s6-log, daemontools' multilog, supervisord and libslack's
# daemon, in one run, each fed the same output by the same program (fixed 100-byte lines
# written as fast as a pipe takes them). corvane, svlogd, s6-log, multilog and supervisord
# rotate at 10 MiB and keep 5 files; daemon writes one file and cannot rotate. It prints one
# table per metric, through bench/harness.py, with the ratio to svlogd (runit's logger):
# - CPU time per MiB relayed (from /proc/PID/schedstat between the start of the output and the
#   moment the last byte has been read, /proc/PID/io), of every process that relays it;
# - memory of the process that writes the file, once it has;
# - idle: wake-ups and CPU of two corvane supervisors whose service prints nothing, one with
#   -output= and one without, and of the logger, over the same windows; then, over a second
#   window (strace's stops would count as wake-ups), a self-check that each supervisor's idle
#   passes make exactly the calls its word size calls for.
# Not part of CI. The peers are installed inside a throwaway overlay of a private mount and PID
# namespace, so the host is left as it was. Run as root from the repository:
#   bash bench/output_vs_peers.sh [PROGRAMS] [MIB] [ROUNDS] [IDLE_SECONDS]
# PROGRAMS (one word each) defaults to build/x64/corvane64 and build/x86/corvane32, those that
# are built; MIB (output per round) to 32, ROUNDS to 3, IDLE_SECONDS (one window; ROUNDS
# windows) to 10.
set -euo pipefail

bench=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/peer_overlay.sh
. "$bench/peer_overlay.sh"
bench_namespace "$0" "$@"

bench_programs "${1:-}"
mib=${2:-32}
rounds=${3:-3}
idle=${4:-10}
command -v strace >/dev/null || { echo "strace is needed for the idle self-check"; exit 1; }

bench_overlay "${BENCH_PEERS[@]}"

# The service: waits for GO to appear, writes LINES lines of exactly 100 bytes to its standard
# output through stdio (full buffering, as a program's output to a pipe is), then waits for
# STOP to appear. Under /usr (overlaid): daemon refuses a program reached through /tmp.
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
mkdir -p /usr/local/libexec
cc -O2 -o /usr/local/libexec/corvane-bench-emit "$work/emit.c"
cc -O2 -o /usr/local/libexec/corvane-bench-sleeper "$bench/sleeper.c"
lines=$((mib * 1048576 / 100))
mkdir -p "$work/svlogd" "$work/s6log" "$work/multilog" "$work/daemon"
printf 's10485760\nn5\n' >"$work/svlogd/config"

PYTHONPATH=$bench /usr/bin/python3 -B - "$work" "$lines" "$rounds" "$idle" "${programs[@]}" \
  <<'PY'
import os, signal, subprocess, sys, time
import harness as h

work, lines, rounds, idle = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
programs = sys.argv[5:]
emit = "/usr/local/libexec/corvane-bench-emit"
h.set_service("/usr/local/libexec/corvane-bench-sleeper")
total = lines * 100
mib = total / 1048576.0
devnull = subprocess.DEVNULL
go, stop = work + "/go", work + "/stop"
os.makedirs("/var/lib/corvane", exist_ok=True)


def rchar(pid):
    for line in (h.read_text("/proc/%d/io" % pid) or "").splitlines():
        if line.startswith("rchar:"):
            return int(line.split()[1])
    return 0


def clear(*paths):
    for path in paths:
        if os.path.exists(path):
            os.remove(path)


def pid_file(path):
    ids = (h.read_text(path) or "").split()
    return [int(x) for x in ids] if len(ids) == 2 else None


def configure(name, notify, cmd, extra=""):
    with open("/var/lib/corvane/" + name, "w") as f:
        f.write("notify=%s\ndir=\ncmd=%s\npid=%s.pid\nlog=\nwait=5000\nnix_user=\nnix_group=\n%s"
                % (notify, cmd, notify, extra))


def measure(pids, reader):
    """CPU (ns) of pids from the first byte of output to the last byte read by reader, and the
    reader's memory then."""
    time.sleep(0.5)  # past start-up
    base = [h.cpu_ns(p) for p in pids]
    # What the reader read before (supervisord its Python modules) is not output.
    read_before = rchar(reader)
    open(go, "w").close()
    h.wait_for(lambda: rchar(reader) - read_before >= total, 300, "the output to be read")
    used = [h.cpu_ns(p) - b for p, b in zip(pids, base)]
    return used, h.rollup(reader)


def corvane_round(program, name):
    notify = "%s/%s/notify" % (work, name)
    os.makedirs(os.path.dirname(notify), exist_ok=True)
    configure(name, notify, "'%s' '%d' '%s' '%s.stop'" % (emit, lines, go, notify),
              "output=%s/%s/out\noutput_size=10485760\noutput_keep=5\n" % (work, name))
    clear(go, notify + ".pid")
    sup = subprocess.Popen([program, "run", name], stdin=devnull, stdout=devnull,
                           stderr=devnull)
    h.wait_for(lambda: pid_file(notify + ".pid"), 30, "the PID file of " + name)
    service = pid_file(notify + ".pid")[1]
    logger = h.wait_for(lambda: [c for c in h.children(sup.pid) if c != service], 30,
                        "the logger of " + name)[0]
    (sup_ns, logger_ns), memory = measure([sup.pid, logger], logger)
    os.kill(sup.pid, signal.SIGTERM)
    sup.wait()
    return {"supervisor + logger": sup_ns + logger_ns, "supervisor": sup_ns,
            "logger": logger_ns}, memory


def pipe_round(command):
    clear(go, stop)
    emitter = subprocess.Popen([emit, str(lines), go, stop], stdin=devnull,
                               stdout=subprocess.PIPE)
    peer = subprocess.Popen(command, stdin=emitter.stdout, stdout=devnull, stderr=devnull)
    emitter.stdout.close()
    (ns,), memory = measure([peer.pid], peer.pid)
    open(stop, "w").close()
    emitter.wait()
    peer.wait()
    return {"relay": ns}, memory


def supervisord_round():
    clear(go, stop)
    d = work + "/supervisord"
    os.makedirs(d, exist_ok=True)
    conf = d + "/conf"
    with open(conf, "w") as f:
        f.write("[supervisord]\nlogfile=%s/log\nloglevel=warn\npidfile=%s/pid\nchildlogdir=%s\n"
                "nodaemon=true\n[program:emit]\ncommand=%s %d %s %s\nautorestart=false\n"
                "stdout_logfile=%s/out\nstdout_logfile_maxbytes=10MB\n"
                "stdout_logfile_backups=5\nstderr_logfile=NONE\n"
                % (d, d, d, emit, lines, go, stop, d))
    sup = subprocess.Popen(["supervisord", "-c", conf], stdin=devnull, stdout=devnull,
                           stderr=devnull)
    h.wait_for(lambda: [c for c in h.children(sup.pid) if h.exe(c) == emit], 30, "emit")
    (ns,), memory = measure([sup.pid], sup.pid)
    open(stop, "w").close()
    sup.kill()
    sup.wait()
    return {"relay": ns}, memory


def daemon_round():
    clear(go, stop, work + "/daemon/emit.pid", work + "/daemon/out")
    subprocess.run(["daemon", "--noconfig", "--name=emit", "--pidfiles=%s/daemon" % work,
                    "--stdout=%s/daemon/out" % work, "--", emit, str(lines), go, stop],
                   check=True)
    pid = int(h.wait_for(lambda: (h.read_text(work + "/daemon/emit.pid") or "").strip(), 10,
                         "daemon's pid file"))
    (ns,), memory = measure([pid], pid)
    open(stop, "w").close()
    h.wait_for(lambda: not h.alive(pid), 30, "daemon to end")
    return {"relay": ns}, memory


relays = []
for program in programs:
    name = "corvane%d" % h.word_size(program)
    relays.append((name, lambda p=program, n=name: corvane_round(p, "bench-output-" + n)))
for name, tools, run in (
        ("svlogd", ("svlogd",), lambda: pipe_round(["svlogd", work + "/svlogd"])),
        ("s6-log", ("s6-log",), lambda: pipe_round(["s6-log", "n5", "s10485760",
                                                     work + "/s6log"])),
        ("multilog", ("multilog",), lambda: pipe_round(["multilog", "s10485760", "n5",
                                                         work + "/multilog"])),
        ("supervisord", ("supervisord",), supervisord_round),
        ("daemon", ("daemon",), daemon_round)):
    if h.have(*tools):
        relays.append((name, run))
    else:
        print("  (%s is not installed: left out)" % name)

cpu = h.Table("CPU per MiB relayed into a rotated file, %.0f MiB a round" % mib,
              "microseconds", 1, reference="svlogd", notes=(
                  "corvane: its supervisor and its logger process; the peers: the one process "
                  "that reads the pipe and writes the file; daemon does not rotate",))
memory_table = h.Table("memory of the process that writes the file, after the output",
                       "kB, smaps_rollup", 0, reference="svlogd")
samples, memories = {}, {}
for _ in range(rounds):
    for name, run in relays:
        used, memory = run()
        for figure, ns in used.items():
            samples.setdefault((name, figure), []).append(ns / mib / 1e3)
        memories.setdefault(name, []).append(memory)
for (name, figure), values in samples.items():
    cpu.add(name, figure if figure != "supervisor + logger" else "relay", values,
            "(supervisor + logger)" if figure == "supervisor + logger" else "")
for name, values in memories.items():
    for label, field in (("RSS", "Rss"), ("PSS", "Pss"), ("USS", "Uss"),
                         ("anonymous", "Anonymous")):
        memory_table.add(name, label, [m[field] for m in values])
cpu.print()
memory_table.print()

# --- idle: supervisors whose service prints nothing, with and without -output= ---
sups = {}
for program in programs:
    bits = h.word_size(program)
    for variant in ("-output=", "none"):
        name = "bench-idle-%d-%s" % (bits, "with" if variant == "-output=" else "without")
        notify = "%s/%s/notify" % (work, name)
        os.makedirs(os.path.dirname(notify), exist_ok=True)
        configure(name, notify, "'%s'" % h.SERVICE,
                  "output=%s/%s/out\n" % (work, name) if variant == "-output=" else "")
        clear(notify + ".pid")
        sups[(bits, variant)] = (subprocess.Popen([program, "run", name], stdin=devnull,
                                                  stdout=devnull, stderr=devnull),
                                 notify + ".pid")
watched = []
for (bits, variant), (proc, path) in sups.items():
    ids = h.wait_for(lambda: pid_file(path), 30, "the PID file of " + path)
    watched.append(("corvane%d" % bits, "supervisor, %s" % variant, proc.pid))
    if variant == "-output=":
        logger = h.wait_for(lambda: [c for c in h.children(proc.pid) if c != ids[1]], 30,
                            "the logger")[0]
        watched.append(("corvane%d" % bits, "its logger", logger))
time.sleep(2.5)  # past start-up and the first idle pass
idle_table = h.Table("idle, windows of %d s, the service printing nothing" % idle,
                     "per window; CPU in ms", 3, reference=None, notes=(
                         "wake-ups: voluntary context switches; CPU: /proc/PID/schedstat",))
figures = {(k, f): ([], []) for k, f, _ in watched}
for _ in range(rounds):
    before = {(k, f): (h.switches(p), h.cpu_ns(p)) for k, f, p in watched}
    time.sleep(idle)
    for k, f, p in watched:
        figures[(k, f)][0].append(h.switches(p) - before[(k, f)][0])
        figures[(k, f)][1].append((h.cpu_ns(p) - before[(k, f)][1]) / 1e6)
for k, f, _ in watched:
    idle_table.add(k, f + ": wake-ups", figures[(k, f)][0])
    idle_table.add(k, f + ": CPU", figures[(k, f)][1])
idle_table.print()

print()
print("=== self-check: the calls of each supervisor's idle passes (strace, 6.5 s each)")
for (bits, variant), (proc, _) in sups.items():
    calls = h.trace_idle(proc.pid, 6.5, "%s/strace-%d-%s" % (work, bits, variant[:4]))
    verdict, passes = h.check_idle_pass(calls, bits)
    print("  corvane%d, %-9s %d whole passes: %s" % (bits, variant, passes, verdict))
for proc, _ in sups.values():
    proc.send_signal(signal.SIGTERM)
    proc.wait()
PY
