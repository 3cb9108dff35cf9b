# shellcheck shell=bash
# Sourced by the side-by-side benchmarks.
#
# bench_namespace SCRIPT ARGS... runs the script again inside a private mount and PID namespace
# (so that everything it starts ends with it) unless it already runs in one: bench/run-all.sh
# makes one namespace and one overlay for every script it runs.
#
# bench_overlay PACKAGES... sets $work to a fresh directory on a throwaway tmpfs with overlays
# over /etc, /usr, /var and /run (reusing the ones bench/run-all.sh laid, if any), and installs
# the peers there, never on the host: runit and s6, with any further packages named.
#
# enter_peer_overlay DIR PACKAGES... lays that tmpfs and those overlays at DIR itself.
#
# bench_programs LIST sets the array programs to the absolute paths of the corvane programs in
# LIST (blank-separated), or of those built in build/x64 and build/x86 when LIST is empty; it
# ends the script when there is none.

# The peers every side-by-side script compares against, beside runit and s6.
# shellcheck disable=SC2034 # used by the scripts that source this file
BENCH_PEERS=(daemontools supervisor daemon)

bench_programs() {
  local candidate i
  read -r -a programs <<<"${1:-}"
  if [ "${#programs[@]}" -eq 0 ]; then
    for candidate in build/x64/corvane64 build/x86/corvane32; do
      [ -x "$candidate" ] && programs+=("$candidate")
    done
  fi
  [ "${#programs[@]}" -gt 0 ] || { echo "no corvane program given or built (build first)"; exit 1; }
  for i in "${!programs[@]}"; do
    programs[i]=$(realpath "${programs[i]}")
    [ -x "${programs[i]}" ] || { echo "no program at ${programs[i]}"; exit 1; }
  done
}

bench_namespace() {
  if [ -z "${CORVANE_BENCH_NAMESPACE:-}" ]; then
    exec env CORVANE_BENCH_NAMESPACE=1 unshare --mount --propagation private --pid --fork \
      --mount-proc -- bash "$@"
  fi
}

install_peers() {
  local work=$1 package missing=()
  shift
  for package in runit s6 "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "=== installing ${missing[*]} in the overlay"
    # supervisor's and runit's scripts would start their services: the policy refuses.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" \
      >"$work/apt.log" 2>&1 || { tail -n 20 "$work/apt.log"; return 1; }
  fi
}

enter_peer_overlay() {
  local work=$1 dir layer
  shift
  mount -t tmpfs -o mode=0755 tmpfs "$work"
  for dir in /etc /usr /var /run; do
    layer=$work/layers$dir
    mkdir -p "$layer/upper" "$layer/work"
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"
  done
  # Inside the overlay only: no package may start a service of the host's init.
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  install_peers "$work" "$@"
}

bench_overlay() {
  if [ -n "${CORVANE_BENCH_OVERLAY:-}" ]; then
    work=$(mktemp -d "$CORVANE_BENCH_OVERLAY/run-XXXXXX")
    install_peers "$work" "$@"
    return
  fi
  work=$(mktemp -d /tmp/corvane-bench-XXXXXX)
  # shellcheck disable=SC2064 # $work is fixed from here on
  trap "cd /; umount -l '$work' 2>/dev/null; rm -rf '$work'" EXIT
  enter_peer_overlay "$work" "$@"
}
