#!/bin/bash
# What looking at many services costs, and how fast a service that keeps failing is restarted:
# corvane side by side with runit, s6, daemontools, supervisord and libslack's daemon, in one
# run. It prints one table per metric, through bench/harness.py:
# - status of one service and of all of them, with COUNT services of every kind running the same
#   sleeping service (bench/sleeper.c): `corvane -json status NAME` against `sv status DIR`,
#   `s6-svstat DIR` and `supervisorctl status NAME`, and `corvane list` and `corvane -json list`
#   against `sv status DIR...` (one call over every directory), a shell loop of `s6-svstat` over
#   every directory and `supervisorctl status`. Back to back (blocks of 10 calls in a row, the
#   kinds in turn, the first call of each block left out) and alone (one call every 250 ms,
#   alternating between the kinds). corvane's services are configurations in /var/lib/corvane,
#   started with `corvane start`; each corvane program given gets a phase of its own with its own
#   COUNT services (list shows every installed one), the peers are measured in every phase.
# - restarts of a child that exits at once (bench/quick_exit.c, which appends a line per exec):
#   corvane with -maxdelay=1000 (the fixed one-second pause) and with its default back-off, beside
#   runsv, s6-supervise, supervise, supervisord and daemon with their defaults, all at once for
#   RESTART_SECONDS; the execs counted and the pauses between them.
# Not part of CI. The peers are installed inside a throwaway overlay of a private mount and PID
# namespace, so the host is left as it was. Run as root from the repository:
#   bash bench/status_list_vs_peers.sh [PROGRAMS] [COUNT] [CALLS] [ALONE_CALLS] \
#     [RESTART_SECONDS] [RESTART_ROUNDS]
# PROGRAMS (one word each) defaults to build/x64/corvane64 and build/x86/corvane32, those that
# are built; COUNT (services of each kind) to 100; CALLS (back to back, each kind and phase,
# about) to 30; ALONE_CALLS (each kind and phase) to 10; RESTART_SECONDS (one window; 0 leaves
# the restart rounds out) to 60; RESTART_ROUNDS to 1. A window shorter than a minute is also
# scaled to a minute, which holds only for the fixed pauses: the back-off's pauses grow, so its
# scaled figure overstates what a whole minute shows.
set -euo pipefail

bench=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/peer_overlay.sh
. "$bench/peer_overlay.sh"
bench_namespace "$0" "$@"

bench_programs "${1:-}"
count=${2:-100}
calls=${3:-30}
alone=${4:-10}
restart_seconds=${5:-60}
restart_rounds=${6:-1}

bench_overlay "${BENCH_PEERS[@]}"
# Under /usr (overlaid): daemon refuses to run a program reached through a world-writable
# directory such as /tmp.
mkdir -p /usr/local/libexec
cc -O2 -o /usr/local/libexec/corvane-bench-sleeper "$bench/sleeper.c"
cc -O2 -o /usr/local/libexec/corvane-bench-quick-exit "$bench/quick_exit.c"
# list shows every configuration in /var/lib/corvane: the scripts run before this one in the
# same overlay (bench/run-all.sh) leave theirs, and the host's own services show through the
# overlay. An empty directory of this run's own stands over it until the end.
mkdir -p /var/lib/corvane "$work/var-lib-corvane"
mount --bind "$work/var-lib-corvane" /var/lib/corvane

status=0
PYTHONPATH=$bench /usr/bin/python3 -B - "$work" "$count" "$calls" "$alone" "$restart_seconds" \
  "$restart_rounds" "${programs[@]}" <<'PY' || status=$?
import atexit, json, os, shutil, signal, subprocess, sys, time
import harness as h

work = sys.argv[1]
os.chdir(work)  # whatever a child leaves in its working directory stays in the overlay
count, calls, alone, window, restart_rounds = (int(a) for a in sys.argv[2:7])
programs = sys.argv[7:]
SLEEPER = "/usr/local/libexec/corvane-bench-sleeper"
QUICK = "/usr/local/libexec/corvane-bench-quick-exit"
failures = []
h.set_service(SLEEPER)

# --- the peers, COUNT services each, up for the whole status part ---
peers = []
for cls, tools in ((h.Runit, ("runsv", "sv")), (h.S6, ("s6-supervise", "s6-svstat")),
                   (h.Supervisord, ("supervisord", "supervisorctl"))):
    if h.have(*tools):
        peers.append(cls(work))
    else:
        print("  (%s is not installed: left out)" % cls.name)
atexit.register(lambda: [k.end() for k in peers])
for k in peers:
    h.launch_many(k, count)

# (table, kind, argv, remark): the commands of the peers, the same in every phase.
one_peer, all_peer = [], []
for k in peers:
    if isinstance(k, h.Runit):
        dirs = [k.directory(i) for i in range(count)]
        one_peer.append(("sv status", k.status_argv(0), "sv status DIR"))
        all_peer.append(("sv status", ["sv", "status"] + dirs,
                         "sv status DIR... (%d directories, one call)" % count))
    elif isinstance(k, h.S6):
        dirs = [k.directory(i) for i in range(count)]
        one_peer.append(("s6-svstat", k.status_argv(0), "s6-svstat DIR"))
        all_peer.append(("s6-svstat", ["sh", "-c", 'for d in "$@"; do s6-svstat "$d"; done',
                                       "sh"] + dirs,
                         "sh loop of s6-svstat over %d directories" % count))
    else:
        one_peer.append(("supervisorctl", k.status_argv(0),
                         "supervisorctl status sleep0 (%d programs)" % count))
        all_peer.append(("supervisorctl", k.ctl("status"),
                         "supervisorctl status (%d programs)" % count))
references = [name for name, _, _ in one_peer]


def corvane_up(k):
    """COUNT services of one corvane program: configurations written to /var/lib/corvane,
    each started with `corvane start` (which detaches its supervisor)."""
    for i in range(count):
        code = h.Command(k.up_argv(i)).wait()
        if code != 0:
            sys.exit("%s failed with %d" % (" ".join(k.up_argv(i)), code))
        k.started(i)
    h.wait_for(lambda: sum(len(h.services_under(p)) for p in k.supervisors()) >= count, 60,
               "%d services of %s" % (count, k.name))


def corvane_down(k):
    k.end()
    for i in range(count):
        os.remove("/var/lib/corvane/" + k.service(i))


def check_views(k, one, listing, as_json):
    """What the commands measured say must be true, once: every service running."""
    out = subprocess.run(one, capture_output=True, text=True)
    view = json.loads(out.stdout)
    good = view.get("running") is True and view.get("service_pid")
    rows = subprocess.run(listing, capture_output=True, text=True).stdout.splitlines()
    running = sum(1 for r in rows[1:] if r.split()[1:2] == ["running"])
    views = json.loads(subprocess.run(as_json, capture_output=True, text=True).stdout)
    json_running = sum(1 for v in views if v.get("running") and v.get("state") == "running")
    verdict = "as expected" if good and running == count and json_running == count and \
        len(views) == count else "NOT AS EXPECTED"
    print("  %-10s status -json: running=%s; list: %d rows, %d running; -json list: %d, %d "
          "running: %s" % (k.name, view.get("running"), len(rows) - 1, running, len(views),
                           json_running, verdict))
    if verdict != "as expected":
        failures.append("%s: the views do not show %d running services" % (k.name, count))


samples = {}  # (table, kind) -> {"back to back": [...], "alone": [...]}
remarks = {}
order = {"one": [], "all": []}


def note(table, kind, remark):
    if (table, kind) not in samples:
        samples[(table, kind)] = {"back to back": [], "alone": []}
        remarks[(table, kind)] = remark
        order[table].append(kind)


def call(table, kind, argv, into):
    elapsed, code = h.run(argv)
    samples[(table, kind)][into].append(elapsed)
    if code != 0:
        failures.append("%s: exit %d" % (" ".join(argv[:4]), code))


print()
print("=== self-check: what corvane's views show with %d services running" % count)
for program in programs:
    k = h.Corvane(work, program, "corvane%d" % h.word_size(program))
    atexit.register(k.end)
    corvane_up(k)
    name = k.service(0)
    mine = [("one", k.name + " -json status", [program, "-json", "status", name],
             "corvane -json status NAME"),
            ("all", k.name + " list", [program, "list"], "corvane list (%d services)" % count),
            ("all", k.name + " -json list", [program, "-json", "list"],
             "corvane -json list (%d services)" % count)]
    commands = mine[:1] + [("one",) + c for c in one_peer] + mine[1:] + \
        [("all",) + c for c in all_peer]
    for table, kind, _, remark in commands:
        note(table, kind, remark)
    check_views(k, mine[0][2], mine[1][2], mine[2][2])
    time.sleep(1)
    block = 10
    for _ in range(max(1, calls // (block - 1))):
        for table, kind, argv, _ in commands:
            h.run(argv)  # warm-up: the kind before may have left the caches cold
            for _ in range(block - 1):
                call(table, kind, argv, "back to back")
    for _ in range(alone):
        for table, kind, argv, _ in commands:
            time.sleep(0.25)
            call(table, kind, argv, "alone")
    corvane_down(k)
for k in peers:
    k.end()

notes = ("%d services of every kind running bench/sleeper.c; runsv and s6-supervise without "
         "their scanner, supervisord one process for all its programs;" % count,
         "corvane's %d installed services started with `corvane start`, a phase per corvane "
         "program (the peers' figures pool every phase);" % count,
         "back to back: blocks of 10 calls in a row, the kinds in turn, the first call of each "
         "block left out; alone: one call every 250 ms, alternating between the kinds")
for table in order:  # corvane's rows first, then the peers'
    order[table].sort(key=lambda kind: not kind.startswith("corvane"))
for table, title in (("one", "status of one service, %d running" % count),
                     ("all", "status of all %d services" % count)):
    t = h.Table(title, "ms per call", 3, reference=(references or [None])[0],
                also=references[1:],
                notes=notes)
    for kind in order[table]:
        for figure in ("back to back", "alone"):
            t.add(kind, figure, samples[(table, kind)][figure],
                  remarks[(table, kind)] if figure == "back to back" else "")
    t.print()

# --- restarts of a child that exits at once ---


class Quick:
    """One supervisor of the child that exits at once, started as its kind starts it, with the
    file the child appends a line to at every exec."""

    def __init__(self, name, remark, directory):
        self.name, self.remark, self.dir = name, remark, directory
        self.execs = directory + "/execs"
        self.pid = None
        self.proc = None

    def end(self):
        for pid in ([self.pid] if self.pid else []):
            for p in [pid] + h.descendants(pid):
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
        if self.proc is not None:
            self.proc.wait()
        self.pid = self.proc = None

    def times(self):
        text = h.read_text(self.execs) or ""  # none: the child never ran
        return [float(line) for line in text.splitlines() if line.strip()]


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def popen(argv):
    return subprocess.Popen(argv, stdin=h.DEVNULL, stdout=h.DEVNULL, stderr=h.DEVNULL, cwd=work)


def corvane_quick(program, max_delay, r):
    bits = h.word_size(program)
    name = "bench-quick%d-%s" % (bits, "fixed" if max_delay else "backoff")
    label = "corvane%d %s" % (bits, "-maxdelay=1000" if max_delay else "back-off")
    q = Quick(label, "max_delay=%s" % (max_delay or "(default, 60000)"),
              fresh("%s/restart/%d/%s" % (work, r, name)))
    with open("/var/lib/corvane/" + name, "w") as f:
        f.write("notify=%s/notify\ndir=%s\ncmd='%s'\npid=%s/pid\nlog=\nwait=0\n"
                "nix_user=\nnix_group=\n%s" % (q.dir, q.dir, QUICK, q.dir,
                                                "max_delay=%d\n" % max_delay if max_delay else ""))

    def launch():
        # As an installed service starts: start enters dir= and detaches the supervisor.
        code = popen([program, "start", name]).wait()
        if code != 0:
            failures.append("%s start %s: exit %d" % (program, name, code))
        q.pid = int(h.wait_for(lambda: (h.read_text(q.dir + "/pid") or "").split()[:1], 10,
                               "the PID file of " + name)[0])
    q.launch, q.service = launch, name
    q.program = program
    return q


def run_script_quick(tool, argv0, r):
    q = Quick(argv0, "%s DIR, run -> the child" % argv0, fresh("%s/restart/%d/%s" % (work, r,
                                                                                    tool)))
    os.symlink(QUICK, q.dir + "/run")

    def launch():
        q.proc = popen([argv0, q.dir])
        q.pid = q.proc.pid
    q.launch = launch
    return q


def supervisord_quick(r):
    q = Quick("supervisord", "autorestart=true, startsecs and startretries as default (1, 3)",
              fresh("%s/restart/%d/supervisord" % (work, r)))
    conf = q.dir + "/supervisord.conf"
    with open(conf, "w") as f:
        f.write("[unix_http_server]\nfile=%s/sock\n[supervisord]\nlogfile=%s/log\n"
                "loglevel=warn\npidfile=%s/pid\nchildlogdir=%s\nnodaemon=true\n"
                "[program:quick]\ncommand=%s\ndirectory=%s\nautorestart=true\n"
                "stdout_logfile=NONE\nstderr_logfile=NONE\n"
                % (q.dir, q.dir, q.dir, q.dir, QUICK, q.dir))

    def launch():
        q.proc = popen(["supervisord", "-c", conf])
        q.pid = q.proc.pid
    q.launch = launch
    return q


def daemon_quick(r):
    q = Quick("daemon", "daemon --respawn, attempts, delay and acceptable as default",
              fresh("%s/restart/%d/daemon" % (work, r)))

    def launch():
        popen(["daemon", "--noconfig", "--name=quick", "--pidfiles=" + q.dir, "--respawn",
               "--chdir=" + q.dir, "--", QUICK]).wait()
        q.pid = int(h.wait_for(lambda: (h.read_text(q.dir + "/quick.pid") or "").strip(), 10,
                               "daemon's pid file"))
    q.launch = launch
    return q


def quick_kinds(r):
    found = []
    for program in programs:
        found += [corvane_quick(program, 1000, r), corvane_quick(program, 0, r)]
    for tool, argv0, tools in (("runit", "runsv", ("runsv",)),
                               ("s6", "s6-supervise", ("s6-supervise",)),
                               ("daemontools", "supervise", ("supervise",))):
        if h.have(*tools):
            found.append(run_script_quick(tool, argv0, r))
    if h.have("supervisord"):
        found.append(supervisord_quick(r))
    if h.have("daemon"):
        found.append(daemon_quick(r))
    return found


if window > 0:
    execs, scaled, gaps, remark, state = {}, {}, {}, {}, {}
    names = []
    for r in range(restart_rounds):
        quick = quick_kinds(r)
        atexit.register(lambda q=quick: [x.end() for x in q])
        for q in quick:  # each kind's window runs from its own launch
            q.began = time.monotonic()
            q.launch()
        time.sleep(max(0.0, quick[-1].began + window - time.monotonic()) + 0.1)
        for q in quick:
            if hasattr(q, "service"):  # what corvane's own record says, before it is ended
                out = subprocess.run([q.program, "-json", "status", q.service],
                                     capture_output=True, text=True).stdout
                view = json.loads(out) if out.strip().startswith("{") else {}
                state.setdefault(q.name, []).append(
                    "starts %s, state %s, pause_ms %s" % (view.get("starts"), view.get("state"),
                                                          view.get("pause_ms")))
        for q in quick:
            q.end()
        for q in quick:
            seen = [t for t in q.times() if q.began <= t <= q.began + window]
            if q.name not in names:
                names.append(q.name)
                remark[q.name] = q.remark
            execs.setdefault(q.name, []).append(len(seen))
            scaled.setdefault(q.name, []).append(len(seen) * 60.0 / window)
            gaps.setdefault(q.name, []).extend(b - a for a, b in zip(seen, seen[1:]))
        for q in quick:
            if hasattr(q, "service"):
                os.remove("/var/lib/corvane/" + q.service)
    rate = h.Table("execs of a child that exits at once, all kinds at once, %d s from "
                   "each supervisor's start" % window, "execs", 1, notes=(
                       "the first start included (restarts = execs - 1); every kind with its "
                       "defaults except corvane's -maxdelay=1000 row",) + ((
                       "scaled to a minute: execs x 60 / window, which holds for fixed pauses "
                       "only; the back-off's pauses grow, so its scaled figure overstates a "
                       "minute",) if window != 60 else ()))
    pause = h.Table("pauses between two execs within the window", "s", 3, notes=(
        "every pause of every round pooled: median, shortest, longest",))
    for name in names:
        rate.add(name, "execs in %d s" % window, execs[name], remark[name])
        if window != 60:
            rate.add(name, "scaled to 60 s", scaled[name])
        pause.add(name, "pause", gaps[name])
    rate.print()
    pause.print()
    print()
    print("=== self-check: corvane's own record at the end of the window")
    for name in names:
        for line in state.get(name, []):
            print("  %-24s %s (execs counted: %s)" % (name, line,
                                                      "/".join(str(e) for e in execs[name])))
if failures:
    print()
    print("=== commands that failed (%d)" % len(failures))
    for line in sorted(set(failures)):
        print("  " + line)
    sys.exit(1)
PY
umount /var/lib/corvane
exit "$status"
