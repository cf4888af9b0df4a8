#!/usr/bin/env bash
# Cross-builds Tarnel for 64-bit Windows into build-windows/: tarnel.exe, tarnel-cli.exe,
# pcs-sim.exe and the tests that run under Wine; then the installer tarnel-setup-VERSION.exe and
# the portable tarnel-VERSION-windows-x64.zip (scripts/windows_package.sh).
# Installs what is missing (scripts/setup.sh windows) and Qt for Windows into ~/.cache/tarnel/:
# unpacked from ../shared/windows/ when its SHA-256 is the one below, else built from Debian's
# qt6-base source with scripts/build-qt-mingw.sh (an hour or more on two cores).
#   TARNEL_WINDOWS_PACKAGE=0 leaves the installer and the zip out.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
bash scripts/setup.sh windows

cache=${TARNEL_CACHE:-$HOME/.cache/tarnel}
qt_name=qt6-mingw-6.4.2
qt=$cache/$qt_name
qt_sha256=486916c2c79542b516ef65204de8d117c41146b0b7df8f0148f236947325ce59
shared=${TARNEL_SHARED_WINDOWS:-../shared/windows}
mkdir -p "$cache"
if [ ! -f "$qt/.tarnel-unpacked" ]; then
  archive=$shared/$qt_name.tar.xz
  if [ -f "$archive" ] && [ "$(sha256sum "$archive" | cut -d' ' -f1)" = "$qt_sha256" ]; then
    echo "windows.sh: unpacking $archive into $cache"
  else
    echo "windows.sh: no Qt for Windows with the expected SHA-256 at $archive: building it (scripts/build-qt-mingw.sh)"
    bash scripts/build-qt-mingw.sh "$cache/qt-build" >"$cache/qt-build.log" 2>&1 ||
      { tail -30 "$cache/qt-build.log" >&2; exit 1; }
    archive=$cache/qt-build/$qt_name.tar.xz
  fi
  rm -rf "$qt"
  tar xJf "$archive" -C "$cache"
  touch "$qt/.tarnel-unpacked"
fi
export TARNEL_QT_MINGW=$qt

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The build's own helper programs run under Wine: make the prefix once, before any of them.
bash scripts/wine_run.sh cmd /c exit >/dev/null 2>&1 || true
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DTARNEL_QT_MINGW="$qt" -DCMAKE_PREFIX_PATH="$qt" -DCMAKE_BUILD_TYPE=Release -DTARNEL_WERROR=ON \
  "${launcher[@]}" "$@" >/dev/null
cmake --build build-windows --parallel "${TARNEL_BUILD_JOBS:-$(nproc)}"
built=$(date +%s)
if [ "${TARNEL_WINDOWS_PACKAGE:-1}" != 0 ]; then
  bash scripts/windows_package.sh
fi
end=$(date +%s)
printf 'windows.sh: built in %dm%02ds (packages %ds)\n' $(((built - start) / 60)) $(((built - start) % 60)) \
  $((end - built))
