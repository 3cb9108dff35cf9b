#!/bin/bash
# How long a start that waits for the service to say it is ready takes beyond the service's own
# delay: `corvane start` of a service installed with -ready=notify (NOTIFY_SOCKET, READY=1) and
# with -ready=fd:3 (a line feed on descriptor 3), beside s6's `s6-svc -wU -u` of the same program
# with a notification-fd file. The program is tests/fixtures/ready_service.cpp, ready DELAY ms
# after its exec. It prints one table through bench/harness.py, each figure's median, minimum and
# maximum over the rounds and its ratio to s6's:
# - returned - delay: the start command issued -> the command returned, less DELAY;
# - exec'd: the command issued -> the program exec'd (seen in /proc);
# - ready -> returned: returned - (exec'd + DELAY), what noticing the readiness costs.
# A start that returns before DELAY has passed did not wait: such rounds are counted beside the
# row. A corvane whose install refuses -ready= is installed without it and marked so, its start
# then timed without readiness. Between rounds corvane's supervisor is sent SIGTERM, which is
# what `corvane stop` does, without that command's fixed three seconds of looks and pause.
# Not part of CI. s6 is installed inside a throwaway overlay of a private mount and PID
# namespace, so the host is left as it was. Run as root from the repository:
#   bash bench/readiness_vs_s6.sh [PROGRAMS] [ROUNDS] [DELAY_MS]
# PROGRAMS (one word each) defaults to build/x64/corvane64 and build/x86/corvane32, those that
# are built; ROUNDS (of start then stop, every kind in turn) to 20; DELAY_MS to 200.
set -euo pipefail

bench=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$bench/.." && pwd)
# shellcheck source=bench/peer_overlay.sh
. "$bench/peer_overlay.sh"
bench_namespace "$0" "$@"

bench_programs "${1:-}"
rounds=${2:-20}
delay=${3:-200}

# shellcheck disable=SC2119 # no peer beyond runit and s6, which it always installs
bench_overlay
# Under /usr (overlaid): install refuses a program reached through a world-writable directory.
mkdir -p /usr/local/libexec
g++ -O2 -I"$repo/tests/fixtures" -o /usr/local/libexec/corvane-bench-ready \
  "$repo/tests/fixtures/ready_service.cpp"

PYTHONPATH=$bench /usr/bin/python3 -B - "$work" "$rounds" "$delay" "${programs[@]}" <<'PY'
import atexit, os, signal, subprocess, sys, time
import harness as h

work, rounds, delay = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
FIXTURE = "/usr/local/libexec/corvane-bench-ready"
h.set_service(FIXTURE)
failures = []


def fixtures():
    return {int(e) for e in os.listdir("/proc") if e.isdigit() and h.is_service(int(e))}


def kill_tree(pid):
    for p in [pid] + h.descendants(pid):
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass


class CorvaneReady:
    """One corvane program with one -ready= form, installed as its own service."""

    def __init__(self, program, ready):
        self.program, self.ready = program, ready
        bits = h.word_size(program)
        self.service = "readybench%d-%s" % (bits, ready.replace(":", ""))
        self.name = "corvane%d -ready=%s" % (bits, ready)
        self.base = "%s/corvane/%s" % (work, self.service)
        os.makedirs(self.base, exist_ok=True)
        args = ["install", self.service, self.base + "/notify", FIXTURE, self.base + "/report",
                "notify" if ready == "notify" else ready, str(delay),
                "stop=%s/notify.stop" % self.base]
        self.without = False
        if self.quiet([program, "-ready=" + ready] + args) != 0:
            self.without = True
            self.name += " (without)"
            print("  (%s install refused -ready=%s: installed without it, its start does not "
                  "wait for readiness)" % (os.path.basename(program), ready))
            if self.quiet([program] + args, show=True) != 0:
                sys.exit("%s install failed" % program)
        self.remark = "corvane start"

    @staticmethod
    def quiet(argv, show=False):
        done = subprocess.run(argv, stdin=h.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        if show and done.returncode != 0:
            print(done.stdout)
        return done.returncode

    def up_argv(self):
        return [self.program, "start", self.service]

    def supervisor(self):
        """The supervisor's pid from the PID file that install named, or None."""
        for line in (h.read_text("/var/lib/corvane/" + self.service) or "").splitlines():
            if line.startswith("pid="):
                text = h.read_text(line[4:]) or ""
                return int(text.split()[0]) if text.split() else None
        return None

    def stop(self):
        """SIGTERM to the supervisor, as `corvane stop` sends it, and the wait for it to be gone,
        without the stop command's second-long looks and its trailing pause (3 s a round)."""
        pid = self.supervisor()
        if pid is None:
            failures.append("%s: no supervisor to stop" % self.name)
            return
        os.kill(pid, signal.SIGTERM)
        h.wait_for(lambda: not h.alive(pid), 30, "the supervisor of %s to end" % self.name)

    def end(self):
        pid = self.supervisor()
        if pid is not None:
            kill_tree(pid)


class S6Ready:
    """s6-supervise on a service directory whose run script execs the program in fd:3 mode,
    with notification-fd 3 and a down file (it starts only when asked)."""
    name, remark, without = "s6 notification-fd", "s6-svc -wU -u", False

    def __init__(self):
        self.dir = work + "/s6/ready"
        os.makedirs(self.dir, exist_ok=True)
        with open(self.dir + "/run", "w") as f:
            f.write("#!/bin/sh\nexec %s %s/report fd:3 %d\n" % (FIXTURE, work + "/s6", delay))
        os.chmod(self.dir + "/run", 0o755)
        with open(self.dir + "/notification-fd", "w") as f:
            f.write("3\n")
        open(self.dir + "/down", "w").close()
        self.proc = subprocess.Popen(["s6-supervise", self.dir], stdin=h.DEVNULL,
                                     stdout=h.DEVNULL, stderr=h.DEVNULL)
        h.wait_for(lambda: os.path.exists(self.dir + "/supervise/control"), 10, "s6-supervise")

    def up_argv(self):
        return ["s6-svc", "-wU", "-T", "30000", "-u", self.dir]

    def stop(self):
        command(["s6-svc", "-wD", "-T", "30000", "-d", self.dir])

    def end(self):
        kill_tree(self.proc.pid)
        self.proc.wait()


if not h.have("s6-supervise", "s6-svc"):
    sys.exit("s6 is not installed in the overlay")
kinds = [CorvaneReady(p, ready) for p in sys.argv[4:] for ready in ("notify", "fd:3")]
kinds.append(S6Ready())
atexit.register(lambda: [k.end() for k in kinds])


def command(argv):
    c = h.Command(argv)
    if c.wait() != 0:
        failures.append("%s: exit %d" % (" ".join(argv), c.code))


def round_of(k):
    """One start, timed, then a stop; (returned, exec'd) in ms from the start issued."""
    before = fixtures()
    begin = h.now_ms()
    start = h.Command(k.up_argv())
    limit = 30 + delay / 1000.0
    seen = h.watch(begin, {"exec": lambda: bool(fixtures() - before),
                           "returned": start.returned}, limit)
    if seen["returned"] is None:
        os.kill(start.pid, signal.SIGKILL)
        start.wait()
        failures.append("%s: still waiting after %.0f s" % (" ".join(start.argv), limit))
    elif start.wait() != 0:
        failures.append("%s: exit %d" % (" ".join(start.argv), start.code))
    # However the start went, the program has had its delay before it is stopped.
    while h.now_ms() - begin < delay + 50:
        time.sleep(0.005)
    k.stop()
    h.wait_for(lambda: not (fixtures() - before), 30, "the program of %s to end" % k.name)
    time.sleep(0.3)  # the stop settled, as between two commands a person types
    return seen["returned"], seen["exec"]


for k in kinds:  # warm-up: the first start of each kind is left out
    round_of(k)
returned = {k.name: [] for k in kinds}
execd = {k.name: [] for k in kinds}
for _ in range(rounds):
    for k in kinds:
        r, e = round_of(k)
        returned[k.name].append(r)
        execd[k.name].append(e)

table = h.Table("start that waits for readiness: the command issued -> each event", "ms", 2,
                reference=kinds[-1].name, notes=(
                    "the program is ready %d ms after its exec; returned - delay: the command "
                    "returned, less those %d ms; ready -> returned: returned - (exec'd + %d)" %
                    (delay, delay, delay),
                    "corvane starts its supervisor with the service; s6-svc asks an "
                    "s6-supervise that is already running",
                    "(without): installed without -ready=, its start does not wait; 'early': "
                    "rounds whose start returned before the program could be ready",
                    "between rounds corvane's supervisor is sent SIGTERM, as corvane stop does; "
                    "s6's service is stopped by s6-svc -wD -d"))
for k in kinds:
    if k.without:  # no readiness to wait for: the figures less the delay would mean nothing
        table.add(k.name, "returned, not waiting", returned[k.name], k.remark)
        table.add(k.name, "exec'd", execd[k.name])
        continue
    rs = [None if r is None else r - delay for r in returned[k.name]]
    early = sum(1 for r in rs if r is not None and r < 0)
    remark = k.remark + ("  early %d/%d" % (early, len(rs)) if early else "")
    table.add(k.name, "returned - delay", rs, remark)
    table.add(k.name, "exec'd", execd[k.name])
    table.add(k.name, "ready -> returned",
              [None if r is None or e is None else r - e - delay
               for r, e in zip(returned[k.name], execd[k.name])])
table.print()
if failures:
    print()
    print("=== commands that failed (%d)" % len(failures))
    for line in sorted(set(failures)):
        print("  " + line)
    sys.exit(1)
PY
