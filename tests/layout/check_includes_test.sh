#!/bin/bash
# The include rule's check against small trees made for it: each case is one include line in one
# file, and whether the check must accept it.
set -u
check=$(dirname "$0")/check_includes.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# file | include | accepted (1) or refused (0)
cases=(
  "app/run/a.cpp|app/run/b.h|1"
  "app/run/a.cpp|app/settings.h|1"
  "app/run/a.cpp|support/safe_path.h|1"
  "app/run/a.cpp|app/control/b.h|0"
  "app/install/a.h|app/run/b.h|0"
  "app/a.cpp|app/b.h|1"
  "app/a.cpp|app/install/b.h|0"
  "app/a.h|app/run/b.h|0"
  "app/main.cpp|app/run/b.h|1"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file included accepted <<<"$entry"
  tree="$scratch/tree"
  rm -rf "$tree"
  mkdir -p "$tree/$(dirname "$file")"
  printf '// a case\n#include <cstdio>\n  #  include "%s"\n' "$included" >"$tree/$file"
  bash "$check" "$tree" >/dev/null
  got=$(($? == 0 ? 1 : 0))
  if [ "$got" != "$accepted" ]; then
    echo "FAIL: $file including $included: accepted=$got, want $accepted"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "include rule check: every case as expected"
[ "$failures" -eq 0 ]
