#!/bin/bash
# Stop and reload of a program that never looks at the notify files (tests/fixtures/
# signal_service.cpp: exits on SIGTERM, counts SIGHUP reloads), under corvane with -stopsignal=TERM
# and -reloadsignal=HUP, side by side with runit's `sv -w 10 down` and `sv reload` on the same
# program, in one run. For each: the command issued -> the command returned, and -> the program
# gone (stop) or its reload counted (reload), watched from before the command. Not part of CI; runit is installed in a throwaway
# overlay of a private mount and PID namespace. Run as root from the repository:
#   bash bench/signal_requests.sh [PROGRAM] [ROUNDS]
set -euo pipefail

bench=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$bench/.." && pwd)
# shellcheck source=bench/peer_overlay.sh
. "$bench/peer_overlay.sh"
bench_namespace "$0" "$@"

program=$(realpath "${1:-build/x64/corvane64}")
rounds=${2:-5}
# shellcheck disable=SC2119 # no peer beyond runit and s6, which it always installs
bench_overlay
mkdir -p /usr/local/libexec
g++ -O2 -I"$repo/tests/fixtures" -o /usr/local/libexec/corvane-bench-signal \
  "$repo/tests/fixtures/signal_service.cpp"

now() { date +%s.%N; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }
alive() { [ -d "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
lines() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
# Waits (polling every 2 ms) until "$@" holds; the time then.
until_true() { while ! "$@"; do sleep 0.002; done; now; }
# The same in the background, from before the command is issued: the time lands in file $1.
watch_for() {
  local file=$1
  shift
  rm -f "$file"
  (until_true "$@" >"$file.new" && mv "$file.new" "$file") &
}
gone() { ! alive "$1"; }
counted() { [ "$(lines "$1")" -ge "$2" ]; }

# corvane: the configuration as install writes it.
cdir=$work/corvane
mkdir -p "$cdir" /var/lib/corvane
cat >/var/lib/corvane/sigbench <<CONF
notify=$cdir/notify
dir=$cdir
cmd='/usr/local/libexec/corvane-bench-signal' '$cdir'
pid=$cdir/pid
log=$cdir/log
wait=
stop_signal=TERM
reload_signal=HUP
CONF
# runit: one service directory watched by runsv.
rdir=$work/runit
mkdir -p "$rdir/sv"
printf '#!/bin/sh\nexec /usr/local/libexec/corvane-bench-signal %s\n' "$rdir" >"$rdir/sv/run"
chmod 755 "$rdir/sv/run"
runsv "$rdir/sv" &
runsv_pid=$!
trap 'kill $runsv_pid 2>/dev/null || true' EXIT

printf '%-8s %-7s %12s %12s\n' kind action "returned ms" "done ms"
for round in $(seq "$rounds"); do
  # corvane
  "$program" start sigbench >/dev/null
  until_true test -s "$cdir/pid" >/dev/null
  sleep 0.5
  child=$(sed -n 2p "$cdir/pid")
  before=$(lines "$cdir/reloads")
  watch_for "$work/done" counted "$cdir/reloads" $((before + 1))
  t0=$(now); "$program" reload sigbench >/dev/null; t1=$(now)
  wait "$!"; t2=$(cat "$work/done")
  printf '%-8s %-7s %12s %12s\n' corvane reload "$(ms "$t0" "$t1")" "$(ms "$t0" "$t2")"
  watch_for "$work/done" gone "$child"
  t0=$(now); "$program" stop sigbench >/dev/null; t1=$(now)
  wait "$!"; t2=$(cat "$work/done")
  printf '%-8s %-7s %12s %12s\n' corvane stop "$(ms "$t0" "$t1")" "$(ms "$t0" "$t2")"
  # runit
  sv -w 10 up "$rdir/sv" >/dev/null
  until_true test -s "$rdir/sv/supervise/pid" >/dev/null
  sleep 0.5
  child=$(cat "$rdir/sv/supervise/pid")
  before=$(lines "$rdir/reloads")
  watch_for "$work/done" counted "$rdir/reloads" $((before + 1))
  t0=$(now); sv reload "$rdir/sv" >/dev/null; t1=$(now)
  wait "$!"; t2=$(cat "$work/done")
  printf '%-8s %-7s %12s %12s\n' runit reload "$(ms "$t0" "$t1")" "$(ms "$t0" "$t2")"
  watch_for "$work/done" gone "$child"
  t0=$(now); sv -w 10 down "$rdir/sv" >/dev/null; t1=$(now)
  wait "$!"; t2=$(cat "$work/done")
  printf '%-8s %-7s %12s %12s\n' runit stop "$(ms "$t0" "$t1")" "$(ms "$t0" "$t2")"
  : "$round"
done
