#!/usr/bin/env bash
# Installs this build into a fresh prefix (with a space and a dollar sign, so
# the desktop entry must quote and escape the program's path) and checks the
# tree: the program and its window host side by side, the desktop entry that
# starts the installed program, the logo as hicolor icons of their stated
# sizes, and nothing else.
# Usage: install_tree_test.sh <cmake> <build folder> <scratch folder>
set -euo pipefail
cmake=$1 build=$2 scratch=$3
prefix="$scratch/a prefix\$HOME"
rm -rf "$scratch"
mkdir -p "$prefix"

# `cmake --install` rewrites the build's install manifest; the person's own
# install keeps its list.
manifest="$build/install_manifest.txt"
if [ -e "$manifest" ]; then cp -p "$manifest" "$scratch/manifest.kept"; fi
restore() {
  if [ -e "$scratch/manifest.kept" ]; then mv -f "$scratch/manifest.kept" "$manifest"; else rm -f "$manifest"; fi
}
trap restore EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 || {
  cat "$scratch/install.log" >&2
  fail "cmake --install failed"
}

# Nothing lands outside the prefix.
outside=$(grep -E '^-- (Installing|Up-to-date): ' "$scratch/install.log" | grep -vF -- ": $prefix/" || true)
[ -z "$outside" ] || fail "installed outside the prefix:"$'\n'"$outside"

icon=app.orlavine.desktop
expected=$(printf '%s\n' bin/orlavine bin/orlavine-windows "share/applications/$icon.desktop" \
  "share/icons/hicolor/32x32/apps/$icon.png" "share/icons/hicolor/128x128/apps/$icon.png" \
  "share/icons/hicolor/256x256/apps/$icon.png" "share/icons/hicolor/512x512/apps/$icon.png" \
  "share/icons/hicolor/scalable/apps/$icon.svg" | sort)
found=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
[ "$found" = "$expected" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$found") || true)"

for program in orlavine orlavine-windows; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
done
# The host installed is the one this build made, not a stale copy.
cmp -s "$prefix/bin/orlavine-windows" "$build/platform/linux/orlavine-windows" || fail "bin/orlavine-windows is not this build's"

entry="$prefix/share/applications/$icon.desktop"
# The path quoted, "$" escaped for the quoting, the backslash escaped again for the string.
exec_line="Exec=\"$scratch/a prefix\\\\\$HOME/bin/orlavine\""
for line in "[Desktop Entry]" "Type=Application" "Name=Orlavine" "$exec_line" "Icon=$icon" \
            "StartupWMClass=Orlavine" "Terminal=false"; do
  grep -qxF -- "$line" "$entry" || fail "the desktop entry lacks the line $line:"$'\n'"$(cat "$entry")"
done

# A PNG's width and height are the big-endian words at bytes 16 and 20.
for size in 32 128 256 512; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png"
  read -r width height < <(od -An -tu1 -j16 -N8 "$png" |
    awk '{ print $1*16777216 + $2*65536 + $3*256 + $4, $5*16777216 + $6*65536 + $7*256 + $8 }')
  [ "$width" = "$size" ] && [ "$height" = "$size" ] || fail "the ${size}x${size} icon is ${width}x${height}"
done
grep -q "<svg" "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" || fail "the scalable icon is no SVG"
echo "installed and checked: $prefix"
