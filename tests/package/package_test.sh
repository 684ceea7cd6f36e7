#!/usr/bin/env bash
# The Debian package passes lintian without errors, installs into an empty
# root and runs from there; the man page renders without warnings; the
# completions offer the subcommands.
set -euo pipefail
build=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/*.deb)

# Debian's own checks of a binary package: errors fail, informational tags do not.
if ! report=$(lintian --fail-on error "$deb" 2>&1); then
  echo "lintian: $report"
  exit 1
fi

dpkg-deb -x "$deb" "$work/root"

# Every shared library the binary links is covered by a dependency.
depends=$(dpkg-deb -f "$deb" Depends)
for soname in $(objdump -p "$work/root/usr/bin/qorva_node" | awk '/NEEDED/ {print $2}'); do
  package=$(dpkg -S "*/$soname" 2>/dev/null | head -n 1 | cut -d: -f1)
  case $depends in
    *"$package"*) ;;
    *) echo "Depends lacks $package (for $soname): $depends"; exit 1 ;;
  esac
done

for file in usr/bin/qorva_node usr/share/man/man1/qorva_node.1.gz \
            usr/share/bash-completion/completions/qorva_node \
            usr/share/zsh/vendor-completions/_qorva_node \
            usr/share/doc/qorva-node/copyright usr/share/doc/qorva-node/changelog.gz; do
  [ -e "$work/root/$file" ] || { echo "missing from the package: $file"; exit 1; }
done

out=$(XDG_DATA_HOME="$work/data" "$work/root/usr/bin/qorva_node" status)
case $out in
  "QORVA Node Status:"*) ;;
  *) echo "unexpected status output: $out"; exit 1 ;;
esac

warnings=$(groff -ww -man -z "$source_dir/doc/qorva_node.1" 2>&1)
[ -z "$warnings" ] || { echo "man page warnings: $warnings"; exit 1; }

completions=$(bash -c 'source "$1"; COMP_WORDS=(qorva_node reg); COMP_CWORD=1; _qorva_node; echo "${COMPREPLY[*]}"' _ \
  "$work/root/usr/share/bash-completion/completions/qorva_node")
[ "$completions" = register ] || { echo "bash completion gave: $completions"; exit 1; }
completions=$(bash -c 'source "$1"; COMP_WORDS=(qorva_node register --no); COMP_CWORD=2; _qorva_node; echo "${COMPREPLY[*]}"' _ \
  "$work/root/usr/share/bash-completion/completions/qorva_node")
[ "$completions" = --no-pow ] || { echo "bash completion gave: $completions"; exit 1; }
echo "package ok: $(basename "$deb")"
