#!/bin/bash
# Makes sure the cached Debian 12 root for one guest kind exists, building it with debootstrap
# when it does not. The roots live in one cache directory outside the clone (the only thing the
# boot tests leave on a machine): ${CORVANE_BOOT_CACHE:-/var/cache/corvane-boot}.
#   roots.sh systemd|sysv   prints the root's path
set -euo pipefail

kind=$1
cache=${CORVANE_BOOT_CACHE:-/var/cache/corvane-boot}
mirror=${CORVANE_BOOT_MIRROR:-}
if [ -z "$mirror" ]; then
  # The mirror apt already uses here; no other network is needed.
  # (one-line "deb URI suite" entries or deb822 "URIs:" fields; comments skipped).
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
    2>/dev/null | sed -n -E 's%^(deb|URIs:)[[:space:]]+(\[[^]]*\][[:space:]]+)?(https?://[^[:space:]]+/debian)/?([[:space:]].*)?$%\3%p' |
    head -n 1 || true)
  mirror=${mirror:-http://deb.debian.org/debian}
fi

case "$kind" in
  systemd) include=systemd,systemd-sysv ;;
  # corvane32 uses the shared 32-bit C library.
  sysv) include=sysvinit-core,libc6-i386 ;;
  *) echo "unknown guest kind: $kind" >&2; exit 2 ;;
esac

mkdir -p "$cache/roots"
root=$cache/roots/$kind
exec 9>"$cache/roots/.$kind.lock"
flock 9
if [ ! -x "$root/sbin/init" ]; then
  rm -rf "$root.tmp"
  if ! debootstrap --variant=minbase --include="$include" bookworm "$root.tmp" "$mirror" \
    >"$cache/roots/$kind.debootstrap.log" 2>&1; then
    echo "debootstrap of the $kind root from $mirror failed:" >&2
    tail -n 20 "$cache/roots/$kind.debootstrap.log" >&2
    exit 1
  fi
  mv "$root.tmp" "$root"
fi
echo "$root"
