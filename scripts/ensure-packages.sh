#!/usr/bin/env bash
# Installs the missing Debian packages of the given groups of
# scripts/packages.txt:
#   scripts/ensure-packages.sh build test
# Once every package of those groups is installed, a stamp under build/ keeps
# a copy of the list, and later calls return at once while the list is
# unchanged, without asking dpkg.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
list=$here/packages.txt
[ $# -gt 0 ] || { echo "usage: $0 GROUP..." >&2; exit 2; }

groups=$(printf '%s\n' "$@" | sort -u | paste -sd+)
stamp=$here/../build/.packages-$groups
cmp -s "$list" "$stamp" 2>/dev/null && exit 0

wanted=" $* "
packages=()
seen=" "
group=
while read -r line; do
  line=${line%%#*}
  line=${line//[[:space:]]/}
  case $line in
    "") ;;
    \[*\]) group=${line:1:-1} seen+="$group " ;;
    *) [[ $wanted == *" $group "* ]] && packages+=("$line") ;;
  esac
done <"$list"
for group in "$@"; do
  [[ $seen == *" $group "* ]] || { echo "$0: no group '$group' in $list" >&2; exit 2; }
done

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}" >&2
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq >&2
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" >&2
fi

mkdir -p "$(dirname "$stamp")"
cp "$list" "$stamp"
