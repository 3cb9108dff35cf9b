"""The one timing harness of the side-by-side benchmarks (bench/*_vs_peers.sh).

Every kind of supervisor is driven and timed the same way, and every figure is printed in one
table per metric, with the spread over rounds and the ratio to runit's figure of the same run:

- restart: SIGKILL of a service that has run at least 1.3 s (past every peer's spawn guard) to
  the exec of the new service, seen in /proc (its exe is the service's program, not the shell
  or run script that leads to it); the first new process under the supervisor is printed beside
  it, since some supervisors fork long before they exec.
- stop: the kind's stop command issued to the command returned, with the service gone and,
  for the kinds whose stop ends the supervisor too, the supervisor gone beside it.
- start: the kind's start command issued to the service exec'd, and to the command returned.
- status: back to back (every kind once a round, no pause) and alone (one call every 250 ms,
  alternating between the kinds, as a person or a monitoring check calls it).
- memory: RSS, PSS, USS and anonymous memory of one supervisor, and the PSS each further
  supervisor adds with 20 and with 200 running.

"Gone" means ended: a zombie counts as gone, whoever reaps it. Times are milliseconds from
time.perf_counter, polled every 0.2 ms.
"""
import atexit
import os
import signal
import statistics
import subprocess
import sys
import time

# The service's program (bench/sleeper.c, built by the script): set_service() names it.
SERVICE = None
POLL = 0.0002
REFERENCE = "runsv"
DEVNULL = subprocess.DEVNULL


def set_service(path):
    global SERVICE
    SERVICE = path


# --- /proc -------------------------------------------------------------------------------------

def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def children(pid):
    text = read_text("/proc/%d/task/%d/children" % (pid, pid))
    return [int(x) for x in text.split()] if text else []


def descendants(pid):
    found, todo = [], children(pid)
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children(p))
    return found


def exe(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


def state(pid):
    """The one-letter state, or None once the process has been reaped."""
    text = read_text("/proc/%d/stat" % pid)
    if text is None:
        return None
    return text[text.rindex(")") + 2]


def alive(pid):
    s = state(pid)
    return s is not None and s not in "ZX"


def age(pid):
    """Seconds since the process started (clock-tick resolution)."""
    text = read_text("/proc/%d/stat" % pid)
    if text is None:
        return 0.0
    start = int(text[text.rindex(")") + 2:].split()[19])
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    return uptime - start / os.sysconf("SC_CLK_TCK")


def is_service(pid):
    return exe(pid) == SERVICE and alive(pid)


def services_under(pid):
    return [p for p in descendants(pid) if is_service(p)]


def rollup(pid):
    fields = {}
    text = read_text("/proc/%d/smaps_rollup" % pid) or ""
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[2] == "kB":
            fields[parts[0].rstrip(":")] = int(parts[1])
    fields["Uss"] = fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0) + \
        fields.get("Private_Hugetlb", 0)
    return fields


def switches(pid):
    for line in (read_text("/proc/%d/status" % pid) or "").splitlines():
        if line.startswith("voluntary_ctxt_switches:"):
            return int(line.split()[1])
    return 0


def cpu_ns(pid):
    text = read_text("/proc/%d/schedstat" % pid)
    return int(text.split()[0]) if text else 0


def word_size(program):
    with open(program, "rb") as f:
        return 32 if f.read(5)[4] == 1 else 64


# --- waiting and timing ------------------------------------------------------------------------

def now_ms():
    return time.perf_counter() * 1000.0


def wait_for(test, seconds=30, what="a condition"):
    end = time.time() + seconds
    while True:
        value = test()
        if value:
            return value
        if time.time() > end:
            sys.exit("timed out waiting for " + what)
        time.sleep(0.001)


def spawn(argv, env=None):
    """Starts argv with its output thrown away; returns the pid (reap it with returned())."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)]
    return os.posix_spawnp(argv[0], argv, env or os.environ, file_actions=actions)


def run(argv):
    """Runs argv to its end: (milliseconds, exit code)."""
    begin = now_ms()
    pid = spawn(argv)
    _, status = os.waitpid(pid, 0)
    return now_ms() - begin, os.waitstatus_to_exitcode(status)


class Command:
    """A command started by spawn(); returned() is true once it has ended (and reaps it)."""

    def __init__(self, argv):
        self.pid = spawn(argv)
        self.code = None
        self.argv = argv

    def returned(self):
        if self.code is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == 0:
                return False
            self.code = os.waitstatus_to_exitcode(status)
        return True

    def wait(self):
        if self.code is None:
            _, status = os.waitpid(self.pid, 0)
            self.code = os.waitstatus_to_exitcode(status)
        return self.code


def watch(begin, events, seconds):
    """Polls every event (name -> test) until each has been true once or the time is up;
    returns name -> milliseconds from begin, None for an event never seen."""
    seen = {name: None for name in events}
    end = begin + seconds * 1000.0
    while True:
        t = now_ms()
        for name, test in events.items():
            if seen[name] is None and test():
                seen[name] = now_ms() - begin
        if all(v is not None for v in seen.values()) or t > end:
            return seen
        time.sleep(POLL)


# --- tables ------------------------------------------------------------------------------------

def _number(value, decimals):
    if value is None:
        return "-"
    return "%.*f" % (decimals, value)


def _ratio(value, reference, name):
    if value is None or reference is None:
        return "-"
    if reference == 0:
        return "both 0" if value == 0 else "%s 0" % name
    r = value / reference
    return "%.3f" % r if r < 0.1 else "%.2f" % r if r < 100 else "%.0f" % r


class Table:
    """One metric: rows of (kind, figure) with their samples, printed with median, min, max and
    the ratio of the median to the reference kind's median of the same figure (and to any
    further kinds named in also)."""

    def __init__(self, title, unit, decimals=2, reference=REFERENCE, notes=(), also=()):
        self.title, self.unit, self.decimals = title, unit, decimals
        self.references = ([reference] if reference else []) + list(also)
        self.notes = list(notes)
        self.rows = []  # (kind, figure, samples, remark)

    def add(self, kind, figure, samples, remark=""):
        self.rows.append((kind, figure, [s for s in samples if s is not None], remark))

    def median(self, kind, figure):
        for k, f, samples, _ in self.rows:
            if k == kind and f == figure and samples:
                return statistics.median(samples)
        return None

    def print(self):
        rounds = sorted({len(s) for _, _, s, _ in self.rows if s})
        print()
        print("=== %s (%s; %s)" % (self.title, self.unit,
                                   "rounds: " + "/".join(str(r) for r in rounds)))
        for note in self.notes:
            print("    " + note)
        kind_width = max([len(k) for k, _, _, _ in self.rows] + [4])
        figure_width = max([len(f) for _, f, _, _ in self.rows] + [6])
        widths = [max(8, len(r) + 2) for r in self.references]
        print("  %-*s  %-*s  %10s  %10s  %10s%s" % (
            kind_width, "kind", figure_width, "figure", "median", "min", "max",
            "".join("  %*s" % (w, "x " + r) for w, r in zip(widths, self.references))))
        last = None
        for kind, figure, samples, remark in self.rows:
            med = statistics.median(samples) if samples else None
            ratios = "".join("  %*s" % (w, _ratio(med, self.median(r, figure), r))
                             for w, r in zip(widths, self.references))
            line = "  %-*s  %-*s  %10s  %10s  %10s%s" % (
                kind_width, kind if kind != last else "", figure_width, figure,
                _number(med, self.decimals),
                _number(min(samples) if samples else None, self.decimals),
                _number(max(samples) if samples else None, self.decimals), ratios)
            print(line + ("  " + remark if remark else ""))
            last = kind
        sys.stdout.flush()


# --- the kinds of supervisor -------------------------------------------------------------------

class Kind:
    """One kind of supervisor, with instances 0, 1, ... of the same service (sleep)."""
    name = "?"
    start_command = stop_command = status_command = ""
    stop_ends_supervisor = False
    # Whether start has to launch the supervisor (corvane, daemon) or only asks a running one.
    start_launches = False

    def __init__(self, work):
        self.work = work
        self.procs = {}  # instance -> Popen of a supervisor started here

    def supervisor(self, i):
        return self.procs[i].pid

    def launch(self, i, env=None):
        """Starts the supervisor of instance i with its service up."""
        self.procs[i] = subprocess.Popen(self.launch_argv(i), stdin=DEVNULL, stdout=DEVNULL,
                                         stderr=DEVNULL, env=env)
        return self.supervisor(i)

    def supervisors(self):
        return sorted({self.supervisor(i) for i in list(self.procs)})

    def end(self, i=None):
        """Kills the supervisors (all, or instance i's) and everything under them."""
        for j in ([i] if i is not None else list(self.procs)):
            try:
                pid = self.supervisor(j)
            except (OSError, ValueError, KeyError):
                self.procs.pop(j, None)
                continue
            kids = descendants(pid)
            for p in [pid] + kids:
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
            proc = self.procs.pop(j)
            if isinstance(proc, subprocess.Popen):
                proc.wait()

    def up_argv(self, i):
        raise NotImplementedError

    def down_argv(self, i):
        raise NotImplementedError

    def status_argv(self, i):
        raise NotImplementedError


class Corvane(Kind):
    """corvane as an installed service runs: `corvane run NAME` on its configuration file."""
    start_launches = True
    stop_ends_supervisor = True

    def __init__(self, work, program, name):
        super().__init__(work)
        self.program, self.name = program, name
        self.start_command, self.stop_command = "corvane start", "corvane stop"
        self.status_command = "corvane status"

    def service(self, i):
        return "bench-%s-%d" % (self.name, i)

    def prepare(self, i):
        os.makedirs("/var/lib/corvane", exist_ok=True)
        os.makedirs(self.work + "/corvane", exist_ok=True)
        base = "%s/corvane/%s" % (self.work, self.service(i))
        with open("/var/lib/corvane/" + self.service(i), "w") as f:
            f.write("notify=%s.notify\ndir=\ncmd='%s'\npid=%s.pid\nlog=\nwait=0\n"
                    "nix_user=\nnix_group=\n" % (base, SERVICE, base))
        return base

    def launch_argv(self, i):
        self.prepare(i)
        return [self.program, "run", self.service(i)]

    def supervisor(self, i):
        proc = self.procs[i]
        if isinstance(proc, subprocess.Popen):
            return proc.pid
        return proc  # a pid read from the PID file of a supervisor that `start` detached

    def started(self, i):
        """Records the supervisor that `corvane start` detached, from its PID file."""
        text = read_text("%s/corvane/%s.pid" % (self.work, self.service(i)))
        if text and text.split():
            self.procs[i] = int(text.split()[0])

    def up_argv(self, i):
        self.prepare(i)
        return [self.program, "start", self.service(i)]

    def down_argv(self, i):
        return [self.program, "stop", self.service(i)]

    def status_argv(self, i):
        return [self.program, "status", self.service(i)]


class RunScriptKind(Kind):
    """runit, s6 and daemontools: one supervisor per service directory, whose run file is a
    link to the service's program."""
    tool = ""

    def directory(self, i):
        d = "%s/%s/sleep%d" % (self.work, self.tool, i)
        if not os.path.lexists(d + "/run"):
            os.makedirs(d, exist_ok=True)
            os.symlink(SERVICE, d + "/run")
        return d


class Runit(RunScriptKind):
    name, tool = "runsv", "runit"
    start_command, stop_command, status_command = "sv up", "sv down", "sv status"

    def launch_argv(self, i):
        return ["runsv", self.directory(i)]

    def up_argv(self, i):
        return ["sv", "up", self.directory(i)]

    def down_argv(self, i):
        return ["sv", "down", self.directory(i)]

    def status_argv(self, i):
        return ["sv", "status", self.directory(i)]


class S6(RunScriptKind):
    name, tool = "s6-supervise", "s6"
    start_command, stop_command, status_command = "s6-svc -u", "s6-svc -d", "s6-svstat"

    def launch_argv(self, i):
        return ["s6-supervise", self.directory(i)]

    def up_argv(self, i):
        return ["s6-svc", "-u", self.directory(i)]

    def down_argv(self, i):
        return ["s6-svc", "-d", self.directory(i)]

    def status_argv(self, i):
        return ["s6-svstat", self.directory(i)]


class Daemontools(RunScriptKind):
    name, tool = "supervise", "daemontools"
    start_command, stop_command, status_command = "svc -u", "svc -d", "svstat"

    def launch_argv(self, i):
        return ["supervise", self.directory(i)]

    def up_argv(self, i):
        return ["svc", "-u", self.directory(i)]

    def down_argv(self, i):
        return ["svc", "-d", self.directory(i)]

    def status_argv(self, i):
        return ["svstat", self.directory(i)]


class Supervisord(Kind):
    """One supervisord for every program, as it is meant to run: instance i is program sleep<i>,
    and what a further service costs is what supervisord grows by per program."""
    name = "supervisord"
    start_command = "supervisorctl start"
    stop_command = "supervisorctl stop"
    status_command = "supervisorctl status"

    def __init__(self, work):
        super().__init__(work)
        self.conf = work + "/supervisord.conf"
        self.count = 0

    def write(self, count):
        os.makedirs(self.work + "/supervisord", exist_ok=True)
        w = self.work + "/supervisord"
        with open(self.conf, "w") as f:
            f.write("[unix_http_server]\nfile=%s/sock\n[supervisord]\nlogfile=%s/log\n"
                    "loglevel=warn\npidfile=%s/pid\nchildlogdir=%s\nnodaemon=true\n"
                    "[rpcinterface:supervisor]\nsupervisor.rpcinterface_factory = "
                    "supervisor.rpcinterface:make_main_rpcinterface\n[supervisorctl]\n"
                    "serverurl=unix://%s/sock\n" % (w, w, w, w, w))
            for i in range(count):
                f.write("[program:sleep%d]\ncommand=%s\nautorestart=true\n"
                        "stdout_logfile=NONE\nstderr_logfile=NONE\n" % (i, SERVICE))

    def launch(self, i, env=None):
        """Instance i lives in the one supervisord: (re)started with i + 1 programs unless it
        already has them."""
        if self.procs and i < self.count:
            return self.supervisor(i)
        self.end()
        self.count = max(i + 1, 1)
        self.write(self.count)
        proc = subprocess.Popen(["supervisord", "-c", self.conf], stdin=DEVNULL, stdout=DEVNULL,
                                stderr=DEVNULL, env=env)
        for j in range(self.count):
            self.procs[j] = proc
        return proc.pid

    def launch_many(self, count, env=None):
        return self.launch(count - 1, env)

    def end(self, i=None):
        if not self.procs:
            return
        proc = next(iter(self.procs.values()))
        for p in [proc.pid] + descendants(proc.pid):
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
        proc.wait()
        self.procs.clear()
        self.count = 0

    def ctl(self, *args):
        return ["supervisorctl", "-c", self.conf] + list(args)

    def up_argv(self, i):
        return self.ctl("start", "sleep%d" % i)

    def down_argv(self, i):
        return self.ctl("stop", "sleep%d" % i)

    def status_argv(self, i):
        return self.ctl("status", "sleep%d" % i)


class Daemon(Kind):
    """libslack's daemon: `daemon --respawn` forks into the background and supervises there.
    Every kill counts as a failed attempt (it ran less than the 10 s at least acceptable), so
    it may try 100 times before its pause between bursts."""
    name = "daemon"
    start_command = "daemon --respawn"
    stop_command = "daemon --stop"
    status_command = "daemon --running"
    start_launches = True
    stop_ends_supervisor = True

    def options(self, i):
        os.makedirs(self.work + "/daemon", exist_ok=True)
        return ["daemon", "--noconfig", "--name=sleep%d" % i, "--pidfiles=%s/daemon" % self.work]

    def launch_argv(self, i):
        return self.options(i) + ["--respawn", "--attempts=100", "--", SERVICE]

    def pid_file(self, i):
        return "%s/daemon/sleep%d.pid" % (self.work, i)

    def launch(self, i, env=None):
        self.clear(i)
        proc = subprocess.Popen(self.launch_argv(i), stdin=DEVNULL, stdout=DEVNULL,
                                stderr=DEVNULL, env=env)
        proc.wait()
        self.started(i)
        return self.supervisor(i)

    def clear(self, i):
        """Removes what a killed daemon left: a new one's pid file is then the only one."""
        try:
            os.remove(self.pid_file(i))
        except OSError:
            pass

    def started(self, i):
        self.procs[i] = int(wait_for(lambda: (read_text(self.pid_file(i)) or "").strip(), 10,
                                     "daemon's pid file"))

    def end(self, i=None):
        ended = [i] if i is not None else list(self.procs)
        super().end(i)
        for j in ended:
            self.clear(j)

    def supervisor(self, i):
        return self.procs[i]

    def up_argv(self, i):
        return self.launch_argv(i)

    def down_argv(self, i):
        return self.options(i) + ["--stop"]

    def status_argv(self, i):
        return self.options(i) + ["--running", "--verbose"]


def have(*tools):
    return all(subprocess.run(["sh", "-c", "command -v %s" % t], stdout=DEVNULL).returncode == 0
               for t in tools)


def kinds(work, programs):
    """The kinds available here: every corvane program given (named by word size), then the
    peers whose packages are installed."""
    found = []
    for program in programs:
        found.append(Corvane(work, program, "corvane%d" % word_size(program)))
    for cls, tools in ((Runit, ("runsv", "sv")), (S6, ("s6-supervise", "s6-svc")),
                       (Daemontools, ("supervise", "svc")),
                       (Supervisord, ("supervisord", "supervisorctl")), (Daemon, ("daemon",))):
        if have(*tools):
            found.append(cls(work))
        else:
            print("  (%s is not installed: left out)" % cls.name)
    # Whatever ends the script, even a failed wait, nothing it started stays behind.
    atexit.register(lambda: [k.end() for k in found])
    return found


def launch_many(kind, count, env=None):
    """Brings kind to count instances, each service up; returns the supervisor pids."""
    if isinstance(kind, Supervisord):
        kind.launch_many(count, env)
    else:
        for i in range(count):
            if i not in kind.procs:
                kind.launch(i, env)
    pids = kind.supervisors()
    wait_for(lambda: sum(len(services_under(p)) for p in pids) >= count, 60,
             "%d services of %s" % (count, kind.name))
    return pids


# --- what an idle pass calls -------------------------------------------------------------------

# One quiet pass of the supervisor, after the wait that ends it: the look at the stop file, then
# at the reload file. musl makes lstat a plain lstat on x86-64 and a statx on x86, and the wait
# a ppoll_time64 there.
IDLE_PASS = {
    64: [("ppoll", None), ("lstat", ".stop"), ("lstat", ".reload")],
    32: [("ppoll_time64", None), ("statx", ".stop"), ("statx", ".reload")],
}


def trace_idle(pid, seconds, path):
    """strace of pid for a while: [(call, first string argument or None)]."""
    tracer = subprocess.Popen(["strace", "-p", str(pid), "-o", path], stdout=DEVNULL,
                              stderr=DEVNULL)
    time.sleep(seconds)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    calls = []
    with open(path) as f:
        for line in f:
            if "(" not in line or line.startswith(("+++", "---")):
                continue
            name = line.split("(", 1)[0].strip()
            quoted = line.split('"')
            calls.append((name, quoted[1] if len(quoted) > 2 else None))
    return calls


def check_idle_pass(calls, bits):
    """(verdict, passes seen): every whole pass between the first and the last wait must make
    exactly the calls of IDLE_PASS[bits]. strace attaches and detaches inside a pass, so the
    calls before the first wait and from the last one on are left out."""
    expected = IDLE_PASS[bits]
    wait = expected[0][0]
    starts = [i for i, (name, _) in enumerate(calls) if name == wait]
    passes = [calls[a:b] for a, b in zip(starts, starts[1:])]

    def same(one):
        return len(one) == len(expected) and all(
            name == want and (suffix is None or (arg or "").endswith(suffix))
            for (name, arg), (want, suffix) in zip(one, expected))
    if not passes:
        return "NOT AS EXPECTED (no whole pass traced)", 0
    bad = [p for p in passes if not same(p)]
    if bad:
        return "NOT AS EXPECTED: %s" % ", ".join(n for n, _ in bad[0]), len(passes)
    return "as expected (%s)" % ", ".join(n for n, _ in expected), len(passes)
