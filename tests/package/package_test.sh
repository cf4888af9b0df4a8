#!/usr/bin/env bash
# Builds the Debian package from the build folder, unpacks it into a scratch
# root and checks what an operator's machine would get: the files, the desktop
# entry, the package's version and dependencies, and that the installed tool
# starts and shows its window (offscreen).
#   package_test.sh BUILD_DIR PROJECT_VERSION
set -euo pipefail
build=$1
version=$2

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
deb="$scratch/out/tarnel_${version}_${arch}.deb"
[ -f "$deb" ] || { ls -l "$scratch/out" >&2; fail "no package named $(basename "$deb")"; }

# Control fields: the project's version; runtime libraries and the font, never -dev packages.
[ "$(dpkg-deb -f "$deb" Package)" = tarnel ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version), want $version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for needed in libqt6core6 libqt6gui6 libqt6widgets6 libssl3 qt6-qpa-plugins fonts-wqy-microhei; do
  grep -Eq "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed"
done
if grep -Eq -- '-dev( |,|$)' <<<"$depends"; then fail "Depends names a -dev package"; fi

# Exactly the files the tool needs, nothing of the build or the tests.
icon_sizes=(16 24 32 48 64 72 96 128 256)
programs=(tarnel tarnel-cli pcs-sim)
expected=(./usr/share/applications/tarnel.desktop)
for program in "${programs[@]}"; do expected+=("./usr/bin/$program" "./usr/share/man/man1/$program.1.gz"); done
for s in "${icon_sizes[@]}"; do expected+=("./usr/share/icons/hicolor/${s}x${s}/apps/tarnel.png"); done
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
[ "$actual" = "$want" ] || { diff <(echo "$want") <(echo "$actual") >&2 || true; fail "package contents differ"; }

root="$scratch/root"
dpkg -x "$deb" "$root"
for program in "${programs[@]}"; do
  [ -x "$root/usr/bin/$program" ] || fail "$program is not executable"
  # Its manual page, made from its own --help: a title line and the options it names.
  page=$(gzip -dc "$root/usr/share/man/man1/$program.1.gz") || fail "$program.1.gz is no gzip file"
  grep -q "^\.TH \"\?$(tr '[:lower:]' '[:upper:]' <<<"$program")" <<<"$page" || fail "$program.1 has no title line"
  grep -qF -- '\-\-help' <<<"$page" || fail "$program.1 does not name --help"
  if readelf -d "$root/usr/bin/$program" | grep -Eq 'RPATH|RUNPATH'; then fail "$program keeps a library path of the build"; fi
done
for s in "${icon_sizes[@]}"; do
  icon="$root/usr/share/icons/hicolor/${s}x${s}/apps/tarnel.png"
  file -b "$icon" | grep -q "^PNG image data, $s x $s," || fail "$icon: $(file -b "$icon")"
done

entry="$root/usr/share/applications/tarnel.desktop"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "desktop-file-validate rejects the entry"
else
  echo "desktop-file-validate is not installed: entry checked by its keys only"
fi
key() { sed -n "s/^$1=//p" "$entry"; }
[ "$(key Type)" = Application ] || fail "Type"
[ "$(key Exec)" = tarnel ] || fail "Exec is '$(key Exec)'"
[ "$(key Icon)" = tarnel ] || fail "Icon is '$(key Icon)'"
[ -n "$(key Name)" ] || fail "no Name"

# The installed tool answers without a window, then shows its window offscreen.
[ "$("$root/usr/bin/tarnel" --version)" = "tarnel $version" ] || fail "tarnel --version"
"$root/usr/bin/pcs-sim" --help | grep -q '^Usage: ' || fail "pcs-sim --help"
[ "$("$root/usr/bin/tarnel-cli" --version)" = "tarnel-cli $version" ] || fail "tarnel-cli --version"
run=$(mktemp -d -p "$scratch")
shown=$(cd "$run" && QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$run" TARNEL_EXIT_WHEN_SHOWN=1 \
  timeout 60 "$root/usr/bin/tarnel") || fail "the installed tool exited with $?"
[ "$shown" = "window shown: Orvik firmware update tool" ] || fail "the installed tool said '$shown'"
echo "package $(basename "$deb") passed"
