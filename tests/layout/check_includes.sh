#!/bin/bash
# The include rule of app/: a file in a subsystem folder (app/X/) includes nothing of another
# subsystem folder, and a file directly in app/ includes no subsystem folder's files, main.cpp
# alone excepted since it dispatches to all of them. Prints each include that breaks the rule
# and exits 1 when there is one. Usage: check_includes.sh [SOURCE_ROOT]
set -u
root=${1:-$(dirname "$0")/../..}
status=0

report() {
  echo "include rule: $1 includes \"$2\""
  status=1
}

# The folder of an included path under app/ ("" for app/ itself), or nothing when it is not one.
folder_of_include() {
  case "$1" in
    app/*/*) local rest=${1#app/}; echo "${rest%%/*}" ;;
    app/*) echo "" ;;
  esac
}

while IFS= read -r -d '' file; do
  relative=${file#"$root"/}
  inner=${relative#app/}
  if [[ $inner == */* ]]; then own=${inner%%/*}; else own=""; fi
  while IFS= read -r included; do
    [[ $included == app/* ]] || continue
    target=$(folder_of_include "$included")
    [ "$target" = "$own" ] && continue
    [ -z "$target" ] && [ -n "$own" ] && continue  # a subsystem may use what app/ shares
    [ "$relative" = "app/main.cpp" ] && continue
    report "$relative" "$included"
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$root/app" -type f \( -name '*.cpp' -o -name '*.h' \) -print0)

[ "$status" -eq 0 ] && echo "include rule: app/ keeps it"
exit "$status"
