#!/bin/bash
# Boots a real Debian 12 guest with systemd-nspawn and proves, through the guest's own init
# system, that a service installed by corvane starts at boot, reloads, stops and starts, is
# stopped gracefully at shutdown, and is gone after uninstall. On systemd, a second service
# installed with -output=journal prints into the journal under its own name and unit.
#   boot_test.sh systemd|sysv PROGRAM
# Runs as root. Everything happens in a private mount and PID namespace with throwaway overlays
# over /etc, /usr, /var and /run (systemd-container is installed there, never on the host) and
# over the cached guest root; only the root cache (see roots.sh) stays on the machine.
set -euo pipefail

kind=$1
program=$(readlink -f "$2")
here=$(cd "$(dirname "$0")" && pwd)
service=bootsvc

if [ "${CORVANE_BOOT_INSIDE:-}" != 1 ]; then
  started=$(date +%s)
  "$here/roots.sh" "$kind" >/dev/null
  state=$(mktemp -d /tmp/corvane-boot-XXXXXX)
  status=0
  CORVANE_BOOT_INSIDE=1 CORVANE_BOOT_STATE=$state \
    unshare --mount --propagation private --pid --fork --mount-proc "$0" "$@" || status=$?
  rm -rf "$state"
  echo "boot test ($kind): $([ $status -eq 0 ] && echo passed || echo FAILED) in $(($(date +%s) - started)) s"
  exit $status
fi

state=$CORVANE_BOOT_STATE
cache=${CORVANE_BOOT_CACHE:-/var/cache/corvane-boot}
mkdir -p "$cache/debs" "$state/cache" "$state/layers" "$state/record" "$state/guest"
# The cache lies under /var, which the overlay below makes throwaway: keep a view of the real one.
mount --bind "$cache" "$state/cache"
mount -t tmpfs -o mode=0755 tmpfs "$state/layers"
for dir in etc usr var run; do
  mkdir -p "$state/layers/$dir/upper" "$state/layers/$dir/work"
  mount -t overlay overlay \
    -o "lowerdir=/$dir,upperdir=$state/layers/$dir/upper,workdir=$state/layers/$dir/work" "/$dir"
done

log() { printf '[%s %s] %s\n' "$kind" "$(date +%T)" "$*"; }
fail() {
  log "FAILED: $*"
  for console in "$state"/console.*.log; do
    [ -e "$console" ] || continue
    echo "--- $console"
    tail -n 40 "$console"
  done
  [ -e "$state/record/events" ] && { echo "--- events"; cat "$state/record/events"; }
  exit 1
}

if ! command -v systemd-nspawn >/dev/null; then
  log "installing systemd-container in the throwaway overlay"
  export DEBIAN_FRONTEND=noninteractive
  apt_options=(-o "Dir::Cache::archives=$state/cache/debs" -y -qq --no-install-recommends)
  apt-get "${apt_options[@]}" install systemd-container >"$state/apt.log" 2>&1 ||
    { apt-get update -qq >>"$state/apt.log" 2>&1 && apt-get "${apt_options[@]}" install systemd-container >>"$state/apt.log" 2>&1; } ||
    { cat "$state/apt.log"; fail "cannot install systemd-container"; }
fi

guest=$state/guest
mkdir -p "$state/layers/guest/upper" "$state/layers/guest/work"
mount -t overlay overlay \
  -o "lowerdir=$state/cache/roots/$kind,upperdir=$state/layers/guest/upper,workdir=$state/layers/guest/work" \
  "$guest"

# The program travels with its two templates, as it would be copied anywhere.
mkdir -p "$guest/opt/corvane" "$guest/var/lib/$service"
cp "$program" "$guest/opt/corvane/"
cp "$(dirname "$program")/corvane_nix.systemd" "$(dirname "$program")/corvane_nix.sysvinit" \
  "$guest/opt/corvane/"
cp "$here/boot_service.sh" "$guest/opt/corvane/"
corvane=/opt/corvane/$(basename "$program")
# The journal's service: a numbered line every 0.2 s until its stop file appears.
journal_service=jsvc
mkdir -p "$guest/var/lib/$journal_service"
cat >"$guest/opt/corvane/journal_service.sh" <<'EOF_SERVICE'
#!/bin/sh
notify=$1
i=0
while [ ! -e "$notify.stop" ]; do
  echo "journal line $i"
  i=$((i + 1))
  sleep 0.2
done
EOF_SERVICE
chmod 755 "$guest/opt/corvane/journal_service.sh"
# On systemd, a cooperative service that needs 100 s to stop once asked: with -wait=120000 the
# unit's stop time must cover it, so `systemctl stop` ends it cleanly, not by a time-out.
slow_service=slowsvc
mkdir -p "$guest/var/lib/$slow_service"
cat >"$guest/opt/corvane/slow_service.sh" <<'EOF_SERVICE'
#!/bin/sh
notify=$1
while [ ! -e "$notify.stop" ]; do
  sleep 0.2
done
sleep 100
echo "left after its long stop" >/record/slow
EOF_SERVICE
chmod 755 "$guest/opt/corvane/slow_service.sh"
# On systemd, a service that needs 3 s before it is ready, and says so by the notify protocol,
# and a unit of the administrator's own ordered after it: it must start only once the first is
# ready, not once its supervisor runs.
ready_service=rdysvc
mkdir -p "$guest/var/lib/$ready_service"
cat >"$guest/opt/corvane/ready_service.sh" <<'EOF_SERVICE'
#!/bin/sh
sleep 3
date +%s.%N >/record/ready
systemd-notify --ready --status="serving"
exec sleep 1000
EOF_SERVICE
chmod 755 "$guest/opt/corvane/ready_service.sh"
cat >"$guest/etc/systemd/system/after-ready.service" <<EOF_UNIT
[Unit]
Requires=$ready_service.service
After=$ready_service.service

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'date +%%s.%%N >/record/after'
EOF_UNIT
# On SysV, a hostile service run as nobody from a directory of nobody's: it sends SIGSTOP to
# every new process number it sees, trying each again until it is stopped or gone. No process
# of root's that nobody may signal may take part in its stop, or the shutdown hangs. Built here
# for the guest's own word size and C library.
freezing_service=frzsvc
if [ "$kind" = sysv ]; then
  c++ -O2 -std=c++17 -I"$here/../fixtures" "$here/../fixtures/freezing_service.cpp" \
    -o "$guest/opt/corvane/freezing_service" || fail "cannot build the freezing service"
fi
notify=/var/lib/$service/notify
events=$state/record/events
: >"$events"

boots=0
nspawn=
leader=

in_guest() {
  nsenter -t "$leader" -m -u -i -n -p -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"
}

count() { grep -c "^$1 " "$events" || true; }

# wait_for SECONDS COMMAND...: true once the command succeeds.
wait_for() {
  local deadline=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

has_count() { [ "$(count "$1")" -ge "$2" ]; }

# The guest's init is the child of systemd-nspawn that runs the init program; an earlier child
# may be a short-lived helper of nspawn's own.
find_leader() {
  local child
  child=$(cut -d" " -f1 "/proc/$nspawn/task/$nspawn/children" 2>/dev/null) || return 1
  [ -n "$child" ] || return 1
  case "$(cat "/proc/$child/comm" 2>/dev/null)" in
    systemd | init) leader=$child ;;
    *) return 1 ;;
  esac
}

boot() {
  boots=$((boots + 1))
  systemd-nspawn -D "$guest" --register=no --keep-unit --private-network --console=pipe -b \
    --bind="$state/record:/record" >"$state/console.$boots.log" 2>&1 &
  nspawn=$!
  leader=
  wait_for 30 find_leader || fail "boot $boots: no guest init"
  case "$kind" in
    systemd)
      wait_for 60 eval 'case $(in_guest systemctl is-system-running 2>/dev/null) in running|degraded) true;; *) false;; esac' ||
        fail "boot $boots: systemd did not finish booting"
      ;;
    sysv)
      wait_for 60 eval '[ "$(in_guest runlevel 2>/dev/null)" = "N 2" ]' ||
        fail "boot $boots: init did not reach runlevel 2"
      ;;
  esac
  log "boot $boots: up"
}

poweroff() {
  case "$kind" in
    systemd) kill -RTMIN+4 "$leader" ;;
    sysv) in_guest telinit 0 ;;
  esac
  local waited=0
  while kill -0 "$nspawn" 2>/dev/null; do
    [ $waited -lt 600 ] || fail "boot $boots: the guest did not power off"
    sleep 0.2
    waited=$((waited + 1))
  done
  wait "$nspawn" || true
  log "boot $boots: powered off"
}

# expect_output WANT COMMAND...: the command succeeds and its output holds the line WANT.
expect_output() {
  local want=$1 out
  shift
  out=$(in_guest "$@" 2>&1) || fail "'$*' failed: $out"
  grep -qxF -- "$want" <<<"$out" || fail "'$*' printed: $out"
}

init_action() {
  case "$kind" in
    systemd) in_guest systemctl "$1" "$service" ;;
    sysv) in_guest /etc/init.d/"$service" "$1" ;;
  esac
}

# The supervisor the PID file names, and whether it runs in the unit's control group.
supervisor_pid() { in_guest sed -n 1p "/run/$service.pid" 2>/dev/null; }
in_unit_cgroup() { in_guest grep -q "/$service\.service\$" "/proc/$1/cgroup"; }
unit_state() { in_guest systemctl is-active "$service" 2>/dev/null || true; }
# The service's processes in the guest (its shell script), by command line.
service_processes() {
  in_guest sh -c 'for p in /proc/[0-9]*; do tr "\0" " " <"$p/cmdline" 2>/dev/null | grep -q "^/bin/sh /opt/corvane/boot_service.sh" && echo "${p#/proc/}"; done' | grep -c . || true
}

# systemd only: corvane's own start, stop and restart go through the unit, and the unit brings
# back a supervisor that was killed.
hand_control_through_the_unit() {
  local stops starts supervisor old
  stops=$(count stop)
  expect_output "Service successfully stopped." "$corvane" stop "$service"
  has_count stop $((stops + 1)) || fail "hand stop: the service did not see its stop request"
  [ "$(unit_state)" = inactive ] || fail "hand stop left the unit $(unit_state)"
  expect_output "Service successfully started." "$corvane" start "$service"
  [ "$(unit_state)" = active ] || fail "hand start left the unit $(unit_state)"
  supervisor=$(supervisor_pid)
  in_unit_cgroup "$supervisor" ||
    fail "hand start: the supervisor is not in the unit's cgroup: $(in_guest cat "/proc/$supervisor/cgroup")"
  expect_output "Service successfully started." "$corvane" restart "$service"
  supervisor=$(supervisor_pid)
  in_unit_cgroup "$supervisor" || fail "hand restart: the supervisor left the unit's cgroup"
  log "hand stop, start and restart went through the unit"
  starts=$(count start)
  old=$supervisor
  in_guest sh -c "kill -KILL $old"
  new_supervisor() {
    local now
    now=$(supervisor_pid)
    [ -n "$now" ] && [ "$now" != "$old" ] && [ "$(unit_state)" = active ]
  }
  wait_for 5 new_supervisor || fail "kill -9: no new supervisor within 5 s (unit $(unit_state))"
  wait_for 5 has_count start $((starts + 1)) || fail "kill -9: the service was not started again"
  sleep 1
  [ "$(service_processes)" = 1 ] || fail "kill -9: $(service_processes) processes of the service"
  log "kill -9 of the supervisor: a new one within 5 s, one process of the service"
}

# The PID of the service's last start.
last_start() { grep '^start ' "$events" | tail -n 1 | cut -d' ' -f2; }

# The service started by `corvane start` from an administrator's shell gets what the init system
# gave it at boot, nothing of the shell's: the environment of the service's PID booted.
same_environment_by_hand() {
  local booted=$1 starts by_hand
  init_action stop >/dev/null || fail "stop through the init system failed"
  starts=$(count start)
  in_guest env HOME=/home/admin FOO=bar SSH_AUTH_SOCK=/tmp/agent.sock LANG=C.UTF-8 PWD=/root \
    sh -c "cd /root && exec $corvane start $service" >/dev/null ||
    fail "corvane start from a shell failed"
  wait_for 30 has_count start $((starts + 1)) || fail "corvane start did not start the service"
  by_hand=$(last_start)
  diff -u "$state/record/env.$booted" "$state/record/env.$by_hand" >"$state/env.diff" ||
    fail "the environment by hand differs from the one at boot: $(cat "$state/env.diff")"
  ! grep -q '^FOO=\|^SSH_AUTH_SOCK=' "$state/record/env.$by_hand" ||
    fail "the shell's own variables reached the service"
  grep -qx 'HOME=/root' "$state/record/env.$by_hand" || fail "the service has not root's HOME"
  log "a start by hand gave the service the environment of the boot ($(grep -c . "$state/record/env.$by_hand") entries)"
}

# 1. Install; the service must not run until the init system starts it.
boot
expect_output "Service successfully installed." \
  "$corvane" -log=/record/supervisor.log install "$service" "$notify" /opt/corvane/boot_service.sh "$notify"
if [ "$kind" = systemd ]; then
  expect_output "Service successfully installed." \
    "$corvane" -output=journal install "$journal_service" "/var/lib/$journal_service/notify" \
    /opt/corvane/journal_service.sh "/var/lib/$journal_service/notify"
else
  in_guest install -d -o nobody -g nogroup "/var/lib/$freezing_service"
  expect_output "Service successfully installed." \
    "$corvane" -nixuser=nobody -wait=5000 -log=/record/freezing.log install "$freezing_service" \
    "/var/lib/$freezing_service/notify" /opt/corvane/freezing_service \
    "/var/lib/$freezing_service/notify" /record/frozen
fi
sleep 1
[ "$(count start)" -eq 0 ] || fail "install started the service"
poweroff

# 2. Started at boot by the init system; reload, stop and start through it; stopped at shutdown.
boot
wait_for 30 has_count start 1 || fail "the init system did not start the service at boot"
booted=$(last_start)
expect_output "Corvane is running." "$corvane" status "$service"
init_action reload >/dev/null || fail "reload through the init system failed"
wait_for 30 has_count reload 1 || fail "the service did not see the reload request"
init_action stop >/dev/null || fail "stop through the init system failed"
has_count stop 1 || fail "stop returned before the service saw its stop request"
init_action start >/dev/null || fail "start through the init system failed"
wait_for 30 has_count start 2 || fail "start through the init system did not start the service"
same_environment_by_hand "$booted"
if [ "$kind" = systemd ]; then
  # start returns only once the supervisor is up and its PID file names it, so systemd never
  # looks for the PID file of a Type=forking unit before it exists.
  journal=$(in_guest journalctl -b --no-pager -u "$service.service" 2>&1 || true)
  log "the unit's journal: $(grep -c . <<<"$journal") lines"
  ! grep -q 'not readable (yet?)' <<<"$journal" ||
    fail "systemd looked for the PID file before it existed: $(grep 'not readable' <<<"$journal")"
  # The service's own lines, straight from its stream socket, under its name and its unit.
  journal_has() { in_guest journalctl --no-pager -o cat "$@" 2>/dev/null | grep -qx 'journal line 5'; }
  wait_for 30 journal_has -t "$journal_service" ||
    fail "no output of $journal_service in 'journalctl -t $journal_service'"
  journal_has -u "$journal_service.service" ||
    fail "no output of $journal_service in 'journalctl -u $journal_service.service'"
  log "journal: $(in_guest journalctl --no-pager -o cat -t "$journal_service" | grep -c '^journal line') lines of $journal_service"
  expect_output "Service successfully uninstalled." "$corvane" uninstall "$journal_service"
  hand_control_through_the_unit
  # The long, clean stop through systemd itself.
  expect_output "Service successfully installed." \
    "$corvane" -wait=120000 install "$slow_service" "/var/lib/$slow_service/notify" \
    /opt/corvane/slow_service.sh "/var/lib/$slow_service/notify"
  in_guest systemctl start "$slow_service" || fail "systemctl start $slow_service failed"
  slow_started=$(date +%s)
  in_guest systemctl stop "$slow_service" ||
    fail "systemctl stop $slow_service failed: $(in_guest systemctl status "$slow_service" 2>&1 | tail -n 5)"
  slow_took=$(($(date +%s) - slow_started))
  [ -e "$state/record/slow" ] || fail "the slow service did not finish its stop ($slow_took s)"
  slow_state=$(in_guest systemctl is-active "$slow_service" 2>/dev/null || true)
  [ "$slow_state" = inactive ] || fail "the slow service's unit is $slow_state after its stop"
  log "a stop of 100 s went through systemctl stop cleanly in $slow_took s"
  expect_output "Service successfully uninstalled." "$corvane" uninstall "$slow_service"
  # Readiness: the unit after the service starts only once the service said it is ready.
  expect_output "Service successfully installed." \
    "$corvane" -ready=notify install "$ready_service" "/var/lib/$ready_service/notify" \
    /opt/corvane/ready_service.sh
  in_guest systemctl start after-ready.service ||
    fail "systemctl start after-ready failed: $(in_guest systemctl status "$ready_service" 2>&1 | tail -n 5)"
  [ -e "$state/record/ready" ] && [ -e "$state/record/after" ] ||
    fail "the service or the unit after it did not run"
  awk -v ready="$(cat "$state/record/ready")" -v after="$(cat "$state/record/after")" \
    'BEGIN { exit !(after > ready) }' ||
    fail "the unit after the service started before it was ready ($(cat "$state/record/after") <= $(cat "$state/record/ready"))"
  expect_output "Service is ready." "$corvane" status "$ready_service"
  log "a unit After= the service started $(awk -v r="$(cat "$state/record/ready")" -v a="$(cat "$state/record/after")" 'BEGIN { printf "%.3f", a - r }') s after it said it was ready"
  expect_output "Service successfully uninstalled." "$corvane" uninstall "$ready_service"
else
  expect_output "Corvane is running." "$corvane" status "$freezing_service"
fi
stops_before_shutdown=$(count stop)
shutdown_started=$(date +%s)
poweroff
shutdown_took=$(($(date +%s) - shutdown_started))
log "shutdown took $shutdown_took s"
# The freezing service ignores nothing: its stop is asked for and it leaves within its wait.
[ "$kind" != sysv ] || [ "$shutdown_took" -le 40 ] ||
  fail "the shutdown took $shutdown_took s beside a service that freezes what it can signal"
[ "$(count stop)" -eq $((stops_before_shutdown + 1)) ] ||
  fail "the service did not see its stop request at shutdown"
[ "$(tail -n 1 "$events" | cut -d' ' -f1)" = stop ] || fail "the service ran on after its stop"
# The supervisor saw its child exit and ended cleanly before the guest went down.
tail -n 1 "$state/record/supervisor.log" | grep -q $'\tCorvane stopped\.$' ||
  fail "the supervisor did not end cleanly at shutdown: $(tail -n 3 "$state/record/supervisor.log")"

# 3. Uninstall a running service: no failed unit is left behind.
starts=$(count start)
stops=$(count stop)
boot
wait_for 30 has_count start $((starts + 1)) || fail "the service did not start at the second boot"
expect_output "Service successfully uninstalled." "$corvane" uninstall "$service"
[ "$kind" != sysv ] ||
  expect_output "Service successfully uninstalled." "$corvane" uninstall "$freezing_service"
has_count stop $((stops + 1)) || fail "uninstall did not stop the service"
if [ "$kind" = systemd ]; then
  failed=$(in_guest systemctl list-units --failed --plain --no-legend 2>&1 || true)
  ! grep -q "$service" <<<"$failed" || fail "uninstall left a failed unit: $failed"
fi
poweroff

# 4. Gone for good.
boot
sleep 3
[ "$(count start)" -eq $((starts + 1)) ] || fail "the service started again after uninstall"
[ ! -e "$guest/var/lib/corvane/$service" ] || fail "the configuration file is still there"
[ ! -e "$guest/lib/systemd/system/$service.service" ] || fail "the unit is still there"
[ ! -e "$guest/etc/init.d/$service" ] || fail "the init script is still there"
poweroff
log "all checks passed; events: $(tr "\n" " " <"$events")"
