#!/usr/bin/env bash
# Packs the Windows build (scripts/windows.sh) as the installer tarnel-setup-VERSION.exe (NSIS) and
# the portable tarnel-VERSION-windows-x64.zip, both in build-windows/: the three programs, the Qt
# DLLs and plugins they need (the platform plugin and the Windows style) and MinGW's runtime.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-windows
qt=${TARNEL_QT_MINGW:-${TARNEL_CACHE:-$HOME/.cache/tarnel}/qt6-mingw-6.4.2}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "windows_package.sh: no version in $build/CMakeCache.txt: run scripts/windows.sh" >&2; exit 1; }
mingw=/usr/lib/gcc/x86_64-w64-mingw32/12-posix

stage=$build/package/Tarnel
rm -rf "$build/package"
mkdir -p "$stage/platforms" "$stage/styles"
cp "$build/app/tarnel.exe" "$build/cli/tarnel-cli.exe" "$build/tools/pcs-sim/pcs-sim.exe" "$stage/"
cp "$qt/bin/Qt6Core.dll" "$qt/bin/Qt6Gui.dll" "$qt/bin/Qt6Widgets.dll" "$stage/"
cp "$qt/plugins/platforms/qwindows.dll" "$stage/platforms/"
cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
cp "$mingw/libstdc++-6.dll" "$mingw/libgcc_s_seh-1.dll" /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "$stage/"
# Every program and DLL without its debug sections: a third of the size, the same code.
x86_64-w64-mingw32-strip "$stage"/*.exe
x86_64-w64-mingw32-strip --strip-unneeded "$stage"/*.dll "$stage"/platforms/*.dll "$stage"/styles/*.dll

# What the licences of the shipped libraries ask for: their texts, from Debian's own copies of the
# packages the DLLs come from, and a short readme; with Windows line ends, for Notepad.
mkdir -p "$stage/licences"
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }
crlf /usr/share/doc/libqt6core6/copyright "$stage/licences/Qt-copyright.txt"
crlf /usr/share/common-licenses/LGPL-3 "$stage/licences/LGPL-3.txt"
crlf /usr/share/common-licenses/GPL-3 "$stage/licences/GPL-3.txt"
crlf /usr/share/doc/gcc-mingw-w64-base/copyright "$stage/licences/MinGW-GCC-runtime-copyright.txt"
crlf /usr/share/doc/mingw-w64-x86-64-dev/copyright "$stage/licences/MinGW-w64-copyright.txt"
sed "s/@VERSION@/$version/g" app/windows-readme.txt | sed 's/\r*$/\r/' >"$stage/README.txt"

# Every DLL a program names must be in the folder or be Windows' own.
for f in "$stage"/*.exe "$stage"/*.dll "$stage"/platforms/*.dll "$stage"/styles/*.dll; do
  for dll in $(x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^\tDLL Name: //p'); do
    case "${dll,,}" in
      qt6*.dll | libstdc++-6.dll | libgcc_s_seh-1.dll | libwinpthread-1.dll)
        [ -f "$stage/$dll" ] || { echo "windows_package.sh: $f needs $dll, which is not packed" >&2; exit 1; } ;;
    esac
  done
done

# The uninstaller removes exactly these files.
(cd "$stage" && find . -type f | sed 's|^\./||; s|/|\\|g' | sort |
  sed 's|^|  Delete "$INSTDIR\\|; s|$|"|') >"$build/package/uninstall_files.nsh"

installer=$build/tarnel-setup-$version.exe
makensis -V2 -DVERSION="$version" -DSTAGE="$PWD/$stage" -DOUTFILE="$PWD/$installer" \
  -DICON="$PWD/$build/app/tarnel.ico" app/tarnel.nsi
zipfile=$PWD/$build/tarnel-$version-windows-x64.zip
rm -f "$zipfile"
(cd "$build/package" && zip -qr -X "$zipfile" Tarnel)
echo "windows_package.sh: $installer and $build/tarnel-$version-windows-x64.zip"
