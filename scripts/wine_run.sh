#!/usr/bin/env bash
# Runs a program of the Windows build under Debian's wine64: the Qt and MinGW runtime DLLs on its
# path, Wine's own messages off, a Wine prefix of the project's (made on first use).
#   wine_run.sh PROGRAM.exe [ARG...]
# TARNEL_QT_MINGW: the unpacked Qt for Windows (default ~/.cache/tarnel/qt6-mingw-6.4.2);
# WINEPREFIX: the prefix (default ~/.cache/tarnel/wine).
set -euo pipefail
cache=${TARNEL_CACHE:-$HOME/.cache/tarnel}
qt=${TARNEL_QT_MINGW:-$cache/qt6-mingw-6.4.2}
export WINEPREFIX=${WINEPREFIX:-$cache/wine}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko: nothing here needs them, and Wine would offer to fetch them. No
# winemenubuilder: an installer run here must leave no menu entries or icons in the home folder.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
# Wine turns Unix paths into its own Z: drive; ';' separates them. TARNEL_WINE_BARE=1 leaves them
# out, to run an installed program with only what it brought.
if [ "${TARNEL_WINE_BARE:-0}" != 1 ]; then
  runtime="$qt/bin;/usr/lib/gcc/x86_64-w64-mingw32/12-posix;/usr/x86_64-w64-mingw32/lib"
  export WINEPATH="$runtime${WINEPATH:+;$WINEPATH}"
fi
mkdir -p "$(dirname "$WINEPREFIX")"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w || true
fi
exec /usr/lib/wine/wine64 "$@"
