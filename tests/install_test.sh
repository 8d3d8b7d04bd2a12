#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a desktop needs:
# the program, a valid menu entry and the icon at every theme size.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

test -x "$prefix/bin/vantro"
entry="$prefix/share/applications/vantro.desktop"
test -f "$entry"
grep -qx 'Name=Vantro' "$entry"
grep -qx 'Categories=Utility;FileTools;' "$entry"
grep -q '^Comment\[ja\]=' "$entry"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry"
fi
test -f "$prefix/share/icons/hicolor/scalable/apps/vantro.svg"
for size in 16 24 32 48 64 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/vantro.png"
  test -s "$icon"
  # PNG width and height are the big-endian words at bytes 16 and 20.
  read -r width height < <(od -An -tu1 -j16 -N8 "$icon" | awk '{print $3*256+$4, $7*256+$8}')
  [ "$width" = "$size" ] && [ "$height" = "$size" ]
done
