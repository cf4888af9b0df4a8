#!/usr/bin/env bash
# Cross-builds Tarnel for 64-bit Windows into build-windows/: tarnel.exe, tarnel-cli.exe,
# pcs-sim.exe and the tests that run under Wine; then the installer tarnel-setup-VERSION.exe and
# the portable tarnel-VERSION-windows-x64.zip (scripts/windows_package.sh).
# Installs what is missing (scripts/setup.sh windows) and Qt for Windows into ~/.cache/tarnel/:
# unpacked from ../shared/windows/ when its SHA-256 is the one below, else built from Debian's
# qt6-base source with scripts/build-qt-mingw.sh (an hour or more on two cores); and libsodium, built
# from Debian's own source package (a minute).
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

# --- libsodium for Windows (firmware signatures) ---------------------------------------------
# Debian's own libsodium source package (its .dsc, upstream tarball and Debian patches, each checked
# against the SHA-256 below), cross-built once as a static library into the cache.
sodium_version=1.0.18-1+deb12u1
sodium_dsc_sha256=2c23c57b5a9385dab5a1916014c9b5f2cdd7dadeb8a35b28c1bfb603ce7095c4
sodium_orig_sha256=d59323c6b712a1519a5daf710b68f5e7fde57040845ffec53850911f10a5d4f4
sodium_debian_sha256=f410474e46346b06b162defa05b1be26906aeed6cf309e3d4ebe30b4d1350733
sodium=$cache/libsodium-mingw-$sodium_version
if [ ! -f "$sodium/.tarnel-built" ]; then
  echo "windows.sh: building libsodium $sodium_version for Windows from Debian's source into $sodium"
  src=$cache/libsodium-source
  rm -rf "$src" "$sodium" && mkdir -p "$src/apt/lists/partial" "$src/apt/parts"
  # deb-src entries made from this machine's own apt sources (the same archive, sources instead of binaries).
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$src/apt/parts/debian.sources"
    sodium_lists=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$src/apt/parts")
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$src/apt/src.list"
    sodium_lists=(-o Dir::Etc::SourceList="$src/apt/src.list" -o Dir::Etc::SourceParts=/dev/null)
  fi
  sodium_apt=("${sodium_lists[@]}" -o Dir::State::Lists="$src/apt/lists")
  apt-get "${sodium_apt[@]}" update -qq
  (cd "$src" && apt-get "${sodium_apt[@]}" source --download-only -qq "libsodium=$sodium_version")
  (cd "$src" && sha256sum -c --quiet) <<EOF_SUMS
$sodium_dsc_sha256  libsodium_$sodium_version.dsc
$sodium_orig_sha256  libsodium_1.0.18.orig.tar.gz
$sodium_debian_sha256  libsodium_$sodium_version.debian.tar.xz
EOF_SUMS
  (cd "$src" && dpkg-source -x "libsodium_$sodium_version.dsc" tree >/dev/null)
  # Debian's source is upstream's tree without a generated configure: made as Debian's build makes it.
  (cd "$src/tree" && autoreconf -fi >"$src/autoreconf.log" 2>&1 &&
    ./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix --prefix="$sodium" \
    --disable-shared --enable-static --disable-dependency-tracking >"$src/configure.log" 2>&1 &&
    make -j"${TARNEL_BUILD_JOBS:-$(nproc)}" >"$src/make.log" 2>&1 && make install >"$src/install.log" 2>&1) ||
    { tail -30 "$src"/*.log >&2; exit 1; }
  touch "$sodium/.tarnel-built"
  rm -rf "$src"
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The build's own helper programs run under Wine: make the prefix once, before any of them.
bash scripts/wine_run.sh cmd /c exit >/dev/null 2>&1 || true
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DTARNEL_QT_MINGW="$qt" -DCMAKE_PREFIX_PATH="$qt" -DCMAKE_BUILD_TYPE=Release -DTARNEL_WERROR=ON \
  -DTARNEL_SODIUM_MINGW="$sodium" \
  "${launcher[@]}" "$@" >/dev/null
cmake --build build-windows --parallel "${TARNEL_BUILD_JOBS:-$(nproc)}"
built=$(date +%s)
if [ "${TARNEL_WINDOWS_PACKAGE:-1}" != 0 ]; then
  bash scripts/windows_package.sh
fi
end=$(date +%s)
printf 'windows.sh: built in %dm%02ds (packages %ds)\n' $(((built - start) / 60)) $(((built - start) % 60)) \
  $((end - built))
