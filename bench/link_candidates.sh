#!/bin/bash
# The ways of linking the C library (cmake/link_choice.cmake), measured side by side in one run
# with runit's runsv and sv and s6's s6-supervise and s6-svstat, for each word size. For every
# candidate build it prints: the stripped program's and the .deb's size; the supervisor's RSS,
# PSS, USS and anonymous memory, one alone and twenty at once (with what each further one
# adds); voluntary context switches and CPU time while idle, beside a C loop making only the
# calls corvane's idle pass must make (linked with glibc, and with musl), all on one CPU; heap
# calls over child restarts (a breakpoint on the allocator); `status` latency with hyperfine, in
# rounds interleaved with `sv status`; and whether -nixuser and -nixgroup give a service the ids,
# group and supplementary groups that getent gives, for an account in /etc/passwd and one in a
# second NSS source (extrausers).
# Not part of CI. The peers, hyperfine and the accounts live in a throwaway overlay of a private
# mount and PID namespace; the candidates are built there from this source tree. Run as root from
# the repository after scripts/install-deps.sh:
#   bash bench/link_candidates.sh [WORD_SIZES] [IDLE_SECONDS] [COUNT] [ROUNDS] [CANDIDATES]
# WORD_SIZES defaults to "64 32", IDLE_SECONDS to 30 (taken in windows of 30 s), COUNT
# (supervisors at once) to 20, ROUNDS (of hyperfine, and of fresh single starts) to 5, CANDIDATES
# to every choice of the build file.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  source_dir=$(cd "$(dirname "$0")/.." && pwd)
  exec unshare --mount --propagation private --pid --fork --mount-proc -- \
    bash "$0" --inside "$source_dir" "${1:-64 32}" "${2:-30}" "${3:-20}" "${4:-5}" \
    "${5:-musl-static-pie musl-static glibc glibc-lazy glibc-static-pie glibc-static}"
fi
source_dir=$2
word_sizes=$3
idle=$4
count=$5
rounds=$6
candidates=$7

work=$(mktemp -d /tmp/corvane-bench-XXXXXX)
trap 'cd /; umount -l "$work" 2>/dev/null; rm -rf "$work"' EXIT
# shellcheck source=bench/peer_overlay.sh
. "$source_dir/bench/peer_overlay.sh"
enter_peer_overlay "$work" hyperfine gdb

# Accounts from two sources: files, and extrausers (its module is a build dependency; only this
# overlay's nsswitch.conf names it). Each user is in a supplementary group of the other source.
groupadd -g 4301 benchfilesgrp
useradd -M -N -u 4301 -g 4301 -s /usr/sbin/nologin benchfiles
mkdir -p /var/lib/extrausers
printf 'benchextra:x:4302:4302::/nonexistent:/usr/sbin/nologin\n' >/var/lib/extrausers/passwd
printf 'benchextra:x:4302:\nbenchextragrp:x:4303:benchextra,benchfiles\n' \
  >/var/lib/extrausers/group
usermod -a -G benchfilesgrp benchfiles
printf 'benchfilesextra:x:4304:benchextra\n' >>/etc/group
sed -i -e 's/^passwd:.*/passwd: files extrausers/' -e 's/^group:.*/group: files extrausers/' \
  /etc/nsswitch.conf
getent passwd benchextra >/dev/null || { echo "extrausers is not installed"; exit 1; }

# The candidates are built from a copy of the tree as it is now (with the musl that
# scripts/install-deps.sh unpacked under build/deps), so that edits during the run change nothing.
mkdir -p "$work/src"
tar -C "$source_dir" --exclude=./.git --exclude=./build --exclude='./build-*' -cf - . |
  tar -C "$work/src" -xf -
if [ -d "$source_dir/build/deps" ]; then
  mkdir -p "$work/src/build"
  cp -a "$source_dir/build/deps" "$work/src/build/"
fi
source_dir=$work/src

jobs=$(nproc 2>/dev/null || echo 2)
for ws in $word_sizes; do
  label=x86; [ "$ws" = 64 ] && label=x86-64
  echo "=== building the candidates for $label"
  cc_flag=-m$ws
  cc "$cc_flag" -O2 -o "$work/idle_floor$ws" "$source_dir/bench/idle_floor.c"
  # The same loop linked statically against the musl the musl candidates embed: the glibc one
  # shares libc.so's pages with the glibc candidates running beside it, which keep them in the
  # caches for it, while a musl program has only its own copy of the same code.
  triple=i386-linux-musl; [ "$ws" = 64 ] && triple=x86_64-linux-musl
  musl_root=/usr
  [ -e "$musl_root/lib/$triple/libc.a" ] || musl_root=$source_dir/build/deps/$triple/usr
  musl_lib=$musl_root/lib/$triple
  cc "$cc_flag" -O2 -fno-stack-protector -nostdinc -isystem "$musl_root/include/$triple" \
    -isystem "$(cc "$cc_flag" -print-file-name=include)" -c -o "$work/idle_floor_musl$ws.o" \
    "$source_dir/bench/idle_floor.c"
  cc "$cc_flag" -static -nostdlib -o "$work/idle_floor_musl$ws" "$musl_lib/crt1.o" \
    "$musl_lib/crti.o" "$work/idle_floor_musl$ws.o" "$musl_lib/libc.a" \
    "$(cc "$cc_flag" -print-libgcc-file-name)" "$musl_lib/crtn.o"
  programs=()
  mkdir -p "$work/build"
  for candidate in $candidates; do
    tree=$work/build/$ws-$candidate
    if ! { cmake -S "$source_dir" -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCORVANE_WORD_SIZE="$ws" -DCORVANE_LIBC="$candidate" -DCORVANE_BUILD_TESTS=OFF \
      >"$tree.log" 2>&1 &&
      cmake --build "$tree" -j "$jobs" --target "corvane$ws" corvane_package_files \
        >>"$tree.log" 2>&1 &&
      (cd "$tree" && cpack -G DEB -B "$tree/deb" >>"$tree.log" 2>&1); }; then
      tail -n 20 "$tree.log"
      exit 1
    fi
    # What the package installs: the stripped program.
    dpkg-deb -x "$tree"/deb/corvane_*.deb "$tree/root"
    deb=$(echo "$tree"/deb/corvane_*.deb)
    programs+=("$candidate=$tree/root/usr/sbin/corvane" "$candidate.deb=$deb"
               "$candidate.tree=$tree/corvane$ws")
  done

  echo "=== $label: $(uname -r), $(nproc) CPUs"
  PYTHONPATH=$source_dir/bench /usr/bin/python3 -B - "$work" "$ws" "$idle" "$count" "$rounds" \
    "${programs[@]}" <<'PY'
import json, os, re, signal, statistics, subprocess, sys, time
import harness as h

work, ws, idle, count, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), \
    int(sys.argv[5])
candidates, debs, unstripped = {}, {}, {}
for arg in sys.argv[6:]:
    name, path = arg.split("=", 1)
    if name.endswith(".deb"):
        debs[name[:-4]] = path
    elif name.endswith(".tree"):
        unstripped[name[:-5]] = path
    else:
        candidates[name] = path
null = open(os.devnull, "w")
env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}

def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []

def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""

def sleeping_child(pid, deadline=10):
    end = time.time() + deadline
    while time.time() < end:
        for c in children(pid):
            if comm(c) == "sleep":
                return c
        time.sleep(0.002)
    sys.exit("no child under %d (%s)" % (pid, comm(pid)))

def rollup(pid):
    fields = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1])
    fields["Uss"] = fields["Private_Clean"] + fields["Private_Dirty"]
    return fields

def switches(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])

def cpu_ns(pid):
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])

# One service per candidate and instance: the status action believes only a supervisor that
# runs its own program.
def configure(service, user="", group="", command="exec sleep 100000"):
    with open("/var/lib/corvane/" + service, "w") as f:
        f.write("notify=%s/%s.notify\ndir=\ncmd='/bin/sh' '-c' '%s'\npid=%s/%s.pid\nlog=\n"
                "wait=0\nnix_user=%s\nnix_group=%s\n" % (work, service, command, work, service,
                                                        user, group))

def runsv_dir(index):
    path = "%s/runit/sleep%d" % (work, index)
    os.makedirs(path, exist_ok=True)
    with open(path + "/run", "w") as f:
        f.write("#!/bin/sh\nexec sleep 100000\n")
    os.chmod(path + "/run", 0o755)
    return path

def s6_dir(index):
    path = "%s/s6/sleep%d" % (work, index)
    os.makedirs(path, exist_ok=True)
    with open(path + "/run", "w") as f:
        f.write("#!/bin/sh\nexec sleep 100000\n")
    os.chmod(path + "/run", 0o755)
    return path

os.makedirs("/var/lib/corvane", exist_ok=True)
kinds = list(candidates) + ["runsv", "s6-supervise"]

def command(kind, index):
    if kind == "runsv":
        return ["runsv", runsv_dir(index)]
    if kind == "s6-supervise":
        return ["s6-supervise", s6_dir(index)]
    service = "bench-%s-%d" % (kind, index)
    configure(service)
    return [candidates[kind], "run", service]

def start(kind, index, programs=candidates):
    argv = command(kind, index)
    if kind in programs:
        argv[0] = programs[kind]
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=null, stderr=null, env=env)

def end(procs):
    for p in procs:
        kids = children(p.pid)
        p.kill()
        p.wait()
        for c in kids:
            try:
                os.kill(c, signal.SIGKILL)
            except ProcessLookupError:
                pass

def ratio(a, b):
    return a / b if b else float("nan")

print("--- sizes (bytes): the stripped program as packaged, and the .deb")
for name, path in candidates.items():
    print("  %-18s program %8d   .deb %7d" % (name, os.path.getsize(path),
                                               os.path.getsize(debs[name])))

# Single supervisors: one of each kind at once, fresh each round. One process's RSS depends on
# where its libraries were loaded (the kernel maps the cached pages of a 64 KiB window around
# each page touched), so the figures are means over fresh starts.
single = {k: [] for k in kinds}
for _ in range(rounds):
    procs = {k: start(k, 0) for k in kinds}
    for p in procs.values():
        sleeping_child(p.pid)
    time.sleep(2.5)  # past start-up and the first idle pass
    for k, p in procs.items():
        single[k].append(rollup(p.pid))
    end(procs.values())
means = {k: {f: statistics.mean(r[f] for r in v) for f in ("Rss", "Pss", "Uss", "Anonymous")}
         for k, v in single.items()}
table = h.Table("one supervisor of each kind, fresh starts side by side (the means are in the "
                "ratios at the end)", "kB, smaps_rollup", 0)
for k in kinds:
    for label, field in (("RSS", "Rss"), ("PSS", "Pss"), ("USS", "Uss"),
                         ("anonymous", "Anonymous")):
        table.add(k, label, [r[field] for r in single[k]])
table.print()

# Many supervisors of one kind at once, and nothing else of ours running: what each further one
# adds is the PSS of all of them less that of the first alone, shared by the others.
table = h.Table("%d supervisors of one kind at once: 'adds' = (PSS of %d - PSS of 1 alone) / %d"
                % (count, count, count - 1), "kB", 1)
many = {}
for k in kinds:
    first = start(k, 0)
    sleeping_child(first.pid)
    time.sleep(2.5)
    alone = rollup(first.pid)
    procs = [first] + [start(k, i) for i in range(1, count)]
    for p in procs:
        sleeping_child(p.pid)
    time.sleep(2.5)
    rolls = [rollup(p.pid) for p in procs]
    end(procs)
    total = {f: sum(r[f] for r in rolls) for f in ("Rss", "Pss", "Uss", "Anonymous")}
    many[k] = {"adds": (total["Pss"] - alone["Pss"]) / (count - 1), "pss": total["Pss"] / count,
               "uss": total["Uss"] / count, "anon": total["Anonymous"] / count}
    for label, key in (("PSS each", "pss"), ("adds", "adds"), ("USS each", "uss"),
                       ("anonymous each", "anon")):
        table.add(k, label, [many[k][key]])
table.print()

# Idle: one of each kind and the floors, in the same windows of 30 s, all on one CPU so that
# each wakes to the same clock speed; the ratio to a floor is the median over the windows, each
# of which is noisy on its own (15 wake-ups of some 20 to 50 microseconds). Each candidate is set
# against the loop linked with its own C library, and every one against the glibc loop too.
procs = {k: start(k, 0) for k in kinds}
floors = {"C loop": subprocess.Popen([work + "/idle_floor" + ws, work + "/bench-floor.notify"]),
          "C loop (musl)": subprocess.Popen([work + "/idle_floor_musl" + ws,
                                             work + "/bench-floor-musl.notify"])}
for p in procs.values():
    sleeping_child(p.pid)
watched = dict((k, p.pid) for k, p in procs.items())
for k, p in floors.items():
    watched[k] = p.pid
cpu = max(os.sched_getaffinity(0))
for pid in watched.values():
    os.sched_setaffinity(pid, {cpu})
time.sleep(3)
windows = max(1, idle // 30)
samples = {k: [] for k in watched}
for _ in range(windows):
    before = {k: (switches(pid), cpu_ns(pid)) for k, pid in watched.items()}
    time.sleep(30)
    for k, pid in watched.items():
        samples[k].append((switches(pid) - before[k][0], (cpu_ns(pid) - before[k][1]) / 1e6))
def against(k, floor):
    ratios = [c / f[1] for (_, c), f in zip(samples[k], samples[floor]) if f[1]]
    return statistics.median(ratios) if ratios else float("nan")

def own_floor(k):
    return "C loop (musl)" if k.startswith("musl") else "C loop"

idle_figures = {}
for k, values in samples.items():
    idle_figures[k] = (statistics.mean(v[0] for v in values), statistics.mean(v[1] for v in values),
                       against(k, own_floor(k)), against(k, "C loop"))
table = h.Table("idle, windows of 30 s, every kind on CPU %d" % cpu, "per window; CPU in ms", 3,
                also=("C loop", "C loop (musl)"), notes=(
                    "runsv and s6-supervise make no wake-up at all when idle: against them a "
                    "ratio is no measure",))
against_table = h.Table("idle CPU against the C loop, window by window", "ratio per window", 2,
                        reference=None, notes=(
                            "its C loop: linked with the candidate's own C library",))
for k in watched:
    table.add(k, "wake-ups", [v[0] for v in samples[k]])
    table.add(k, "CPU", [v[1] for v in samples[k]])
    if k in candidates:
        for label, floor in (("/ its C loop", own_floor(k)), ("/ glibc C loop", "C loop")):
            against_table.add(k, label, [c / f[1] for (_, c), f in
                                         zip(samples[k], samples[floor]) if f[1]])
table.print()
against_table.print()
for p in floors.values():
    p.kill()
    p.wait()

end(procs.values())

# Heap calls per restart: a breakpoint on each allocator entry of the supervisor (the child is
# forked without them); a run that ends by the interrupt below made none. The programs of the
# build trees, which still have their symbols.
print("--- heap calls over 3 child restarts (gdb breakpoints on malloc, calloc, realloc)")
procs = {k: start(k, 0, unstripped) for k in candidates}
for k in candidates:
    pid = procs[k].pid
    sleeping_child(pid)
    gdb = subprocess.Popen(["gdb", "-q", "-batch", "-p", str(pid), "-ex", "break malloc",
                            "-ex", "break calloc", "-ex", "break realloc", "-ex", "continue"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    time.sleep(3)  # attached, breakpoints set
    for _ in range(3):
        old = sleeping_child(pid)
        os.kill(old, signal.SIGKILL)
        end_by = time.time() + 5
        while time.time() < end_by and gdb.poll() is None:
            if [c for c in children(pid) if c != old and comm(c) == "sleep"]:
                break
            time.sleep(0.01)
        if gdb.poll() is not None:
            break
    # gdb ends by itself only when a breakpoint stopped the supervisor.
    stopped = gdb.poll() is not None
    if not stopped:
        gdb.send_signal(signal.SIGINT)
    out = gdb.communicate(timeout=30)[0]
    # "Breakpoint 1, malloc (...)", or "Breakpoint 1.2, ..." where the name has several places.
    hit = re.search(r"Breakpoint [0-9.]+, [^\n]*", out)
    if hit:
        said = "allocator called: " + hit.group(0)
    elif "Breakpoint 1 at" not in out:
        said = "n/a (gdb: %s)" % out.strip().splitlines()[-1:]
    elif stopped:
        said = "allocator called (gdb stopped: %s)" % out.strip().splitlines()[-1:]
    else:
        said = "none"
    print("  %-18s %s" % (k, said))
    time.sleep(1.5)  # the last restart is past its one-second pause
end(procs.values())

# Status: each candidate asks about its own running service, beside sv status and s6-svstat,
# in rounds so that machine noise hits all of them alike.
procs = {k: start(k, 0) for k in kinds}
for p in procs.values():
    sleeping_child(p.pid)
time.sleep(2)
status = {k: [candidates[k], "status", "bench-%s-0" % k] for k in candidates}
status["sv status"] = ["sv", "status", work + "/runit/sleep0"]
status["s6-svstat"] = ["s6-svstat", work + "/s6/sleep0"]
for name, argv in status.items():
    code = subprocess.run(argv, stdout=null, stderr=null).returncode
    if code != 0:
        sys.exit("%s fails with %d" % (name, code))
medians = {name: [] for name in status}
for r in range(rounds):
    out = "%s/hyperfine-%s-%d.json" % (work, ws, r)
    subprocess.run(["hyperfine", "-N", "--warmup", "20", "--runs", "100",
                    "--export-json", out, "--style", "none"] +
                   [" ".join(a) for a in status.values()], check=True, stdout=null, stderr=null,
                   env=env)
    with open(out) as f:
        for name, result in zip(status, json.load(f)["results"]):
            medians[name].append(result["median"] * 1000)
latency = {name: statistics.median(v) for name, v in medians.items()}
table = h.Table("status back to back: hyperfine -N, 20 warm-up and 100 timed calls a round, the "
                "median of each round", "ms", 3, reference="sv status", notes=(
                    "back to back keeps /proc/locks and the caches warm: bench/control_vs_peers.sh "
                    "times status called alone as well",))
for name in status:
    table.add(name, "status", medians[name])
table.print()
end(procs.values())

# Lookups: each candidate runs a service as each account; what the service finds itself to be
# must be what getent says (uid, then gid of the configured group, then the supplementary
# groups: that group and those getent initgroups lists).
print("--- -nixuser/-nixgroup against getent")
accounts = [("benchfiles", "benchfilesgrp", "/etc/passwd"),
            ("benchextra", "benchextragrp", "extrausers")]
def getent(*key):
    return subprocess.run(["getent"] + list(key), capture_output=True, text=True).stdout
for k, program in candidates.items():
    results = []
    for user, group, source in accounts:
        uid = getent("passwd", user).split(":")[2]
        gid = getent("group", group).split(":")[2]
        groups = sorted(set([gid] + getent("initgroups", user).split()[1:]), key=int)
        want = "%s %s %s" % (uid, gid, " ".join(groups))
        service = "bench-%s-ids" % k
        result = "%s/ids/%s" % (work, service)
        os.makedirs(work + "/ids", exist_ok=True)
        os.chmod(work + "/ids", 0o1777)
        if os.path.exists(result):
            os.unlink(result)
        configure(service, user, group,
                  "{ id -u; id -g; id -G; } >%s; exec sleep 100000" % result)
        p = subprocess.Popen([program, "run", service], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
        end_by = time.time() + 5
        while time.time() < end_by and p.poll() is None and not os.path.exists(result):
            time.sleep(0.01)
        time.sleep(0.2)
        got = None
        if os.path.exists(result):
            ids = open(result).read().split()
            got = " ".join(ids[:2] + sorted(set(ids[2:]), key=int)) if len(ids) > 2 else ""
        if p.poll() is None:
            end([p])
        said = (p.stdout.read() or "").strip().splitlines()
        if got == want:
            results.append("%s: same" % source)
        elif got is None:
            results.append("%s: FAILS (%s)" % (source, said[0] if said else "no output"))
        else:
            results.append("%s: DIFFERS (%s, getent %s)" % (source, got, want))
    print("  %-18s %s" % (k, "   ".join(results)))

print("--- ratios against runit: RSS and anonymous memory of one supervisor (means of the fresh "
      "starts) against runsv's, PSS each further one adds against runsv's, status back to back "
      "against sv status")
for k in candidates:
    print("  %-18s RSS %.2f   anonymous %.2f   adds %.2f   status %.2f   idle CPU / its C loop "
          "%.2f (/ glibc C loop %.2f)"
          % (k, ratio(means[k]["Rss"], means["runsv"]["Rss"]),
             ratio(means[k]["Anonymous"], means["runsv"]["Anonymous"]),
             ratio(many[k]["adds"], many["runsv"]["adds"]),
             ratio(latency[k], latency["sv status"]),
             idle_figures[k][2], idle_figures[k][3]))
PY
done
