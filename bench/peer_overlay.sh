# shellcheck shell=bash
# Sourced by the side-by-side benchmarks, inside their private mount namespace: lays a tmpfs at
# the given directory with throwaway overlays over /etc, /usr, /var and /run on it, and installs
# the peers (runit and s6) there, never on the host, with any further packages named after the
# directory (for example hyperfine).
enter_peer_overlay() {
  local work=$1 dir layer package missing=()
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
  for package in runit s6 "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "=== installing ${missing[*]} in the overlay"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" \
      >"$work/apt.log" 2>&1 || { tail -n 20 "$work/apt.log"; return 1; }
  fi
}
