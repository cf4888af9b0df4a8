#!/usr/bin/env bash
# Runs the Windows build (scripts/windows.sh first) under Wine, in a network namespace of its own
# (the PC's addresses there are 10.77.0.2 and 10.77.0.3 on a bridge without ports, nothing leaves
# it), on a virtual display (Xvfb):
#   - each cross-built test program once, with all its cases;
#   - tarnel-cli.exe identify and update against the Linux simulator (build/tools/pcs-sim/pcs-sim,
#     built here when missing), the panel's SHA-256 against the file's;
#   - tarnel-cli.exe update with a trusted key: a changed image refused (exit 7), the signed one sent;
#   - the window's road (win_road_tests.exe) against the simulator, the same comparison; then again
#     with a trusted key;
#   - pcs-sim.exe against the Linux tarnel-cli (build/cli/tarnel-cli): its panel fetches the image;
#   - what ships: each program's manifest and version record read back from the .exe, the licence
#     texts and the readme in the stage, every DLL stripped;
#   - tarnel-cli.exe's Chinese text through a console and through a pipe, tarnel.exe --version
#     through a console;
#   - the installer: a silent install, its files, Start-menu entry and uninstall entry, the firewall
#     rules it adds (the netsh it runs recorded by a stand-in), a run of the installed window, and
#     the uninstaller with the rules it removes; the home folder left without Wine menu entries;
#   - screenshots: build-windows/artifacts/window-wine.png (the window at the end of its road) and
#     installed-window.png (the installed window as it opens).
# Needs root (namespaces, port 502). Ends with "N passed, M failed".
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

# What Wine's menu builder would write into the home folder.
home_menus() {
  { find "$HOME/.local/share/applications" "$HOME/.local/share/icons" "$HOME/.local/share/desktop-directories" \
         "$HOME/.local/share/mime" "$HOME/.config/menus" "$HOME/Desktop" -type f 2>/dev/null || true; } | sort
}

if [ "${1:-}" != --inside ]; then
  start=$(date +%s)
  home_before=$(mktemp)
  home_menus >"$home_before"
  export TARNEL_HOME_BEFORE=$home_before
  bash scripts/setup.sh windows
  [ -f build-windows/tests/windows/win_unit_tests.exe ] || { echo "windows_test.sh: run scripts/windows.sh first" >&2; exit 1; }
  if [ ! -x build/tools/pcs-sim/pcs-sim ] || [ ! -x build/cli/tarnel-cli ]; then
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEL_WERROR=ON "${launcher[@]}" >/dev/null
    cmake --build build --target pcs-sim tarnel-cli --parallel "$(nproc)"
  fi
  # Wine's sockets are made by its server: it must start inside the namespace, so none may run now.
  export WINEPREFIX=${WINEPREFIX:-${TARNEL_CACHE:-$HOME/.cache/tarnel}/wine}
  bash scripts/wine_run.sh cmd /c exit >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  /usr/lib/wine/wineserver -w 2>/dev/null || true
  # The namespace: the PC's addresses are 10.77.0.2 and 10.77.0.3 on a bridge without ports, after
  # a port that is switched off holding 10.77.1.2, which must never count. Unlike the Linux
  # tests' namespace the port is down, not up without a link: Wine reports every adapter whose
  # interface is up as operationally up, link or not (Windows says down without a link), so such a
  # port would be listed under Wine; the adapter table of win_platform_tests holds that rule.
  status=0
  unshare --net --uts --mount bash -c '
    set -e
    hostname tarnel-wine-pc
    ip link set lo up
    ip link add nc0 type veth peer name nc1
    ip addr add 10.77.1.2/24 dev nc0
    ip link add b0 type bridge
    ip link set b0 up
    ip addr add 10.77.0.2/24 dev b0
    ip addr add 10.77.0.3/24 dev b0
    TARNEL_IN_NAMESPACE=1 exec bash "$0" --inside
  ' "$0" || status=$?
  rm -f "$home_before"
  echo "windows_test.sh: took $(($(date +%s) - start)) s"
  exit "$status"
fi

# --- inside the namespace -------------------------------------------------------------------
export WINEPREFIX=${WINEPREFIX:-${TARNEL_CACHE:-$HOME/.cache/tarnel}/wine}
logs=$top/build-windows/test-logs
artifacts=$top/build-windows/artifacts
rm -rf "$logs" && mkdir -p "$logs" "$artifacts"
work=$(mktemp -d)
passed=0
failed=0
sim_pid=
display=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  [ -n "$display" ] && kill "$display" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

pass() { passed=$((passed + 1)); echo "  ok   $1"; }
fail() { failed=$((failed + 1)); echo "  FAIL $1" >&2; }

# A display of our own for the windows.
for n in $(seq 91 120); do
  [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || { export DISPLAY=:$n; break; }
done
Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
display=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.1; done
export LC_ALL=C.UTF-8 QT_QPA_PLATFORM=windows TARNEL_ARTIFACTS=$artifacts
wine=$top/scripts/wine_run.sh

# The Windows path Wine gives a Unix one (its Z: drive).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# Cases of the shared test files that are about Linux alone, each with where Windows' side is tested.
declare -A linux_only=(
  # The log's place on Linux; on Windows: win_platform_tests Places.SettingsAreInAppDataAndTheLogInLocalAppData.
  [win_unit_tests]=SessionLog.DefaultPathFollowsXdgStateHome
  # The About item in the context menu is Linux's place for it; on Windows it is in the system menu
  # (win_platform_tests WindowTest.*). Qt's decoder for GB18030 needs ICU, which the Qt for Windows
  # is built without: Windows decodes it with code page 54936, which Wine (8.0) does not have, so
  # the GB18030 rows cannot pass under Wine (win_platform_tests Gb18030.* checks it on Windows).
  [win_window_tests]=DialogTest.ContextMenuOffersTheAboutItem:PeerText.TheDecoderOffersGb18030Here:Encodings/PeerTextTest.LineReadsAsText/Gb18030*
)

echo "Test programs under Wine:"
for program in win_unit_tests win_platform_tests win_window_tests; do
  log=$logs/$program.log
  filter=()
  [ -n "${linux_only[$program]:-}" ] && filter=("--gtest_filter=-${linux_only[$program]}")
  code=0
  # Wine writes the console's line ends as CR LF.
  timeout 900 "$wine" "build-windows/tests/windows/$program.exe" --gtest_color=no "${filter[@]}" 2>&1 |
    tr -d '\r' >"$log" || code=$?
  # Each case counts.
  ok=$(grep -c '^\[       OK \]' "$log" || true)
  bad=$(grep -c '^\[  FAILED  \] .*(.* ms)$' "$log" || true)
  passed=$((passed + ok))
  failed=$((failed + bad))
  if [ "$code" -eq 0 ] && [ "$bad" -eq 0 ] && [ "$ok" -gt 0 ]; then
    echo "  ok   $program: $ok cases"
  else
    [ "$bad" -eq 0 ] && failed=$((failed + 1)) # it ended before its cases did
    echo "  FAIL $program: exit $code, $ok passed, $bad failed (see $log):" >&2
    grep -E '^\[  FAILED  \]|Failure' "$log" | head -20 >&2 || tail -20 "$log" >&2
  fi
done

# The simulator on 127.0.0.1:502, logging to $1.log; its summary goes to $1.json when it stops.
start_sim() {
  build/tools/pcs-sim/pcs-sim --listen 127.0.0.1:502 --idle 500 --summary "$1.json" "${@:2}" >/dev/null 2>"$1.log" &
  sim_pid=$!
  for _ in $(seq 100); do grep -q 'listening on' "$1.log" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
stop_sim() {
  kill -TERM "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}
# The SHA-256 and byte count of what the simulator's first panel received.
panel_sha() { grep -o '"sha256": "[0-9a-f]*"' "$1" | head -1 | grep -o '[0-9a-f]\{64\}'; }
# After a road: the simulated panel (SIM.json) holds exactly the file; SIM.log is kept with the logs.
check_panel_got_file() { # WHAT SIM
  local got
  got=$(panel_sha "$2.json" || true)
  if [ "$got" = "$sha" ]; then pass "$1: the panel's SHA-256 is the file's ($sha)"; else
    fail "$1: the panel's SHA-256 is '$got', the file's $sha"; cat "$2.log" >&2; fi
  cp "$2.log" "$logs/"
}

# A firmware under a folder with a Chinese name: the path goes through Wine as wide characters.
mkdir -p "$work/固件 目录"
firmware="$work/固件 目录/firmware.bin"
head -c $((3 * 1024 * 1024 + 4097)) /dev/urandom >"$firmware"
sha=$(sha256sum "$firmware" | cut -d' ' -f1)

echo "tarnel-cli.exe against the Linux simulator:"
if start_sim "$work/cli-sim"; then
  if out=$(timeout 120 "$wine" build-windows/cli/tarnel-cli.exe identify --pcs 127.0.0.1 2>&1) &&
     grep -q '127.0.0.1.*confirmed' <<<"$out"; then
    pass "identify: $(grep '127.0.0.1' <<<"$out" | tr -d '\r')"
  else
    fail "identify: $out"
  fi
  code=0
  out=$(timeout 300 "$wine" build-windows/cli/tarnel-cli.exe update --pcs 127.0.0.1 --firmware "$(winpath "$firmware")" \
          --settle 60 --timeout 60 2>&1) || code=$?
  # Wine (8.0) keeps no count of what a peer acknowledged (SIO_TCP_INFO is refused): the panel is
  # handed every byte and ended cleanly, but the unit is not counted as updated (exit 5, "cannot
  # tell"). On Windows 10 1703 and later the count is there and the rollout ends with exit 0.
  if [ "$code" -eq 5 ] && grep -q 'cannot tell what it acknowledged' <<<"$out"; then
    pass "update: every byte handed, not claimed as updated where Wine cannot tell the acknowledgement (exit 5)"
  else
    fail "update: exit $code: $out"
  fi
  echo "$out" >"$logs/cli-update.log"
  stop_sim
  check_panel_got_file update "$work/cli-sim"
else
  fail "the simulator did not start: $(cat "$work/cli-sim.log")"
fi

# --- firmware signatures: tarnel-cli.exe with a trusted key, keys and signatures made by minisign ---
echo "tarnel-cli.exe with a trusted key:"
minisign -G -W -f -p "$work/vendor.pub" -s "$work/vendor.key" >/dev/null
minisign -S -s "$work/vendor.key" -m "$firmware" -t "identity=TRQ517 version=1.0.0" >/dev/null
key_id=$(head -1 "$work/vendor.pub" | awk '{print $NF}')
tampered="$work/固件 目录/tampered.bin"
cp "$firmware" "$tampered"
cp "$firmware.minisig" "$tampered.minisig"
# One byte changed for sure: its lowest bit flipped (a random file may already hold any given byte).
byte=$(od -An -tu1 -j4096 -N1 "$tampered" | tr -d ' ')
printf "\\$(printf '%03o' $((byte ^ 1)))" | dd of="$tampered" bs=1 seek=4096 conv=notrunc status=none
cmp -s "$firmware" "$tampered" && fail "the changed image is the same as the signed one"
if start_sim "$work/signed-sim"; then
  code=0
  out=$(timeout 120 "$wine" build-windows/cli/tarnel-cli.exe update --pcs 127.0.0.1 --firmware "$(winpath "$tampered")" \
          --trusted-key "$(winpath "$work/vendor.pub")" 2>&1) || code=$?
  if [ "$code" -eq 7 ] && grep -q "not approved (image mismatch).*$key_id" <<<"$out" &&
     ! grep -q 'opened from' "$work/signed-sim.log"; then
    pass "update: a changed byte is refused before any PCS is touched (exit 7, key $key_id named)"
  else
    fail "update of a changed image: exit $code: $out"
  fi
  code=0
  out=$(timeout 300 "$wine" build-windows/cli/tarnel-cli.exe update --pcs 127.0.0.1 --firmware "$(winpath "$firmware")" \
          --trusted-key "$(sed -n 2p "$work/vendor.pub")" --settle 60 --timeout 60 2>&1) || code=$?
  # Exit 5 under Wine, as above: every byte handed, the acknowledgement not countable.
  if [ "$code" -eq 5 ] && grep -q "signed by key $key_id, trusted comment \"identity=TRQ517 version=1.0.0\"" <<<"$out"; then
    pass "update: the signed image is approved (key $key_id) and handed to the panel"
  else
    fail "update of the signed image: exit $code: $out"
  fi
  echo "$out" >"$logs/cli-signed-update.log"
  stop_sim
  check_panel_got_file "signed update" "$work/signed-sim"
else
  fail "the simulator did not start: $(cat "$work/signed-sim.log")"
fi

echo "The window's road under Wine:"
# The panel reads 400 kB/s: most of the image is still on its way when the window has handed the last
# byte, and under Wine the window cannot see it arrive; every byte must reach the panel all the same.
if start_sim "$work/road-sim" --panel-from 10.77.0.3 --slow-read 1:400000; then
  log=$logs/win_road_tests.log
  if TARNEL_ROAD_FIRMWARE=$(winpath "$firmware") timeout 300 "$wine" build-windows/tests/windows/win_road_tests.exe \
       --gtest_color=no >"$log" 2>&1 && grep -q '^\[       OK \]' "$log"; then
    pass "win_road_tests: addresses, password pass, UPDATE NOW (under Wine: handed, unconfirmed, nothing claimed)"
  else
    fail "win_road_tests (see $log)"; grep -E 'Failure|Expected|Which is|box:|status:' "$log" | head -30 >&2 || true
  fi
  # The slow panel reads on after the window has gone: its transfer line comes when it has it all.
  for _ in $(seq 600); do grep -q 'MiB/s)' "$work/road-sim.log" && break; sleep 0.1; done
  stop_sim
  check_panel_got_file window "$work/road-sim"
else
  fail "the simulator did not start: $(cat "$work/road-sim.log")"
fi

version_number=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows/CMakeCache.txt)
echo "pcs-sim.exe's panel against the Linux tarnel-cli:"
# The simulator's panel connects back to the update server: under Wine it did not when the error of
# its non-blocking connect was read after formatting it.
"$wine" build-windows/tools/pcs-sim/pcs-sim.exe --listen 127.0.0.1:502 --idle 500 --restart 2 \
  >/dev/null 2>"$work/sim-exe.log" &
sim_pid=$!
for _ in $(seq 150); do grep -q 'listening on' "$work/sim-exe.log" 2>/dev/null && break; sleep 0.2; done
code=0
out=$(XDG_STATE_HOME=$work/state timeout 120 build/cli/tarnel-cli update --pcs 127.0.0.1 --firmware "$firmware" \
        --settle 30 --timeout 30 2>&1) || code=$?
if [ "$code" -eq 0 ] && tr -d '\r' <"$work/sim-exe.log" | grep -q "panel 1: received $((3 * 1024 * 1024 + 4097)) bytes, sha256 $sha"; then
  pass "pcs-sim.exe: its panel fetched the image whole (SHA-256 $sha) and the unit was updated"
else
  fail "pcs-sim.exe: exit $code: $out"; tr -d '\r' <"$work/sim-exe.log" | tail -5 >&2
fi
kill "$sim_pid" 2>/dev/null || true
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -w 2>/dev/null || true
sim_pid=
tr -d '\r' <"$work/sim-exe.log" >"$logs/pcs-sim-exe.log"

echo "What ships:"
stage=build-windows/package/Tarnel
# Each program's resources as the linker bound them in, read back from the .exe.
declare -A descriptions=()
for exe in tarnel tarnel-cli pcs-sim; do
  rc=$(x86_64-w64-mingw32-windres -i "$stage/$exe.exe" -O rc 2>&1 || true)
  manifest=$(sed -n '/RT_MANIFEST/,/^END/p' <<<"$rc")
  missing=()
  for want in 'level=""asInvoker""' 'uiAccess=""false""' '>PerMonitorV2</dpiAwareness>' '>true</dpiAware>' \
              'supportedOS Id=""{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}""'; do
    grep -qF "$want" <<<"$manifest" || missing+=("$want")
  done
  if [ "$exe" = tarnel ]; then
    grep -qF 'name=""Microsoft.Windows.Common-Controls"" version=""6.0.0.0""' <<<"$manifest" || missing+=(common-controls-6)
  fi
  [ ${#missing[@]} -eq 0 ] && pass "$exe.exe: manifest (asInvoker, per-monitor v2 with system DPI, Windows 10/11$([ "$exe" = tarnel ] && echo ', common controls 6'))" ||
    fail "$exe.exe: manifest lacks ${missing[*]}"
  version=$(sed -n '/VERSIONINFO/,/^END/p' <<<"$rc")
  value() { sed -n "s/^ *VALUE \"$1\", \"\\(.*\\)\"$/\\1/p" <<<"$version"; }
  descriptions[$exe]=$(value FileDescription)
  if grep -q 'BLOCK "080404B0"' <<<"$version" && grep -q 'VALUE "Translation", 0x804, 1200' <<<"$version" &&
     [ "$(value OriginalFilename)" = "$exe.exe" ] && [ "$(value InternalName)" = "$exe" ] &&
     [ -n "$(value LegalCopyright)" ] && [ -n "${descriptions[$exe]}" ] && [ "$(value FileVersion)" = "$version_number" ]; then
    pass "$exe.exe: version record in Chinese (PRC) 0x0804: \"${descriptions[$exe]}\", $exe.exe, $(value LegalCopyright)"
  else
    fail "$exe.exe: version record: $version"
  fi
done
[ "$(printf '%s\n' "${descriptions[@]}" | sort -u | wc -l)" -eq 3 ] && pass "each program describes itself" ||
  fail "the programs share a FileDescription: ${descriptions[*]}"
missing=$(for f in README.txt licences/Qt-copyright.txt licences/LGPL-3.txt licences/GPL-3.txt \
                   licences/MinGW-GCC-runtime-copyright.txt licences/MinGW-w64-copyright.txt \
                   licences/libsodium-copyright.txt; do
            [ -s "$stage/$f" ] || echo "$f"; done)
if [ -z "$missing" ] && grep -q 'GNU LESSER GENERAL PUBLIC LICENSE' "$stage/licences/LGPL-3.txt" &&
   grep -q 'GCC RUNTIME LIBRARY EXCEPTION' "$stage/licences/MinGW-GCC-runtime-copyright.txt" &&
   grep -q 'winpthreads' "$stage/licences/MinGW-w64-copyright.txt" &&
   grep -q 'ISC' "$stage/licences/libsodium-copyright.txt"; then
  pass "the licence texts of Qt, the MinGW runtime and libsodium and a readme are in the stage"
else
  fail "licence texts or readme missing: $missing"
fi
unstripped=$(for f in "$stage"/*.dll "$stage"/*/*.dll "$stage"/*.exe; do
               x86_64-w64-mingw32-objdump -h "$f" | grep -q ' \.debug_' && echo "${f#"$stage"/}"; done || true)
[ -z "$unstripped" ] && pass "every DLL and program is stripped" || fail "debug sections in: $unstripped"

echo "Text through a console:"
# A console is what a terminal gives Wine (here a pseudo-terminal from script(1)); Wine shows it in
# UTF-8. The CLI must hand the console wide characters and a pipe UTF-8: a Chinese file name reads
# the same through both.
missing_file="$(winpath "$work/固件 目录")\\没有.bin"
console=$(script -qec "$(printf '%q ' "$wine" build-windows/cli/tarnel-cli.exe update --pcs 127.0.0.1 --firmware "$missing_file")" /dev/null 2>&1 | tr -d '\r' || true)
piped=$("$wine" build-windows/cli/tarnel-cli.exe update --pcs 127.0.0.1 --firmware "$missing_file" 2>&1 | tr -d '\r' || true)
want="固件 目录\\没有.bin"
if grep -qF "$want" <<<"$console"; then
  pass "tarnel-cli.exe: a Chinese file name reads right through a console"
else
  fail "tarnel-cli.exe through a console: $console"
fi
grep -qF "$want" <<<"$piped" && pass "tarnel-cli.exe: a Chinese file name reads right (UTF-8) through a pipe" ||
  fail "tarnel-cli.exe through a pipe: $piped"
console=$(script -qec "$(printf '%q ' "$wine" build-windows/app/tarnel.exe --version)" /dev/null 2>&1 | tr -d '\r' || true)
grep -qF "tarnel $version_number" <<<"$console" && pass "tarnel.exe --version answers in a console" ||
  fail "tarnel.exe --version through a console: $console"

for exe in build-windows/cli/tarnel-cli.exe build-windows/app/tarnel.exe; do
  help=$("$wine" "$exe" --help 2>&1 | tr -d '\r' || true)
  grep -qF '%LOCALAPPDATA%\tarnel\session.log' <<<"$help" && grep -qF '$XDG_STATE_HOME/tarnel/session.log' <<<"$help" &&
    pass "$(basename "$exe") --help: where the session log is on Windows and on Linux" ||
    fail "$(basename "$exe") --help does not say where the log is: $help"
done

# --- firmware signatures: the window's road with a trusted key (the image signed above) ---
echo "The window's road with a trusted key:"
if start_sim "$work/signed-road-sim" --panel-from 10.77.0.3; then
  log=$logs/win_road_tests-signed.log
  # No screenshot from this run: window-wine.png stays the plain road's.
  if TARNEL_ARTIFACTS= TARNEL_ROAD_FIRMWARE=$(winpath "$firmware") TARNEL_ROAD_TRUSTED_KEY=$(sed -n 2p "$work/vendor.pub") \
       timeout 300 "$wine" build-windows/tests/windows/win_road_tests.exe --gtest_color=no >"$log" 2>&1 &&
     grep -q '^\[       OK \]' "$log"; then
    pass "win_road_tests with a trusted key: the signing key named, then UPDATE NOW sends the checked file"
  else
    fail "win_road_tests with a trusted key (see $log)"; grep -E 'Failure|Expected|box:|status:' "$log" | head -30 >&2 || true
  fi
  stop_sim
  check_panel_got_file "signed window" "$work/signed-road-sim"
else
  fail "the simulator did not start: $(cat "$work/signed-road-sim.log")"
fi

echo "The installer:"
version=$version_number
setup=build-windows/tarnel-setup-$version.exe
programs="$WINEPREFIX/drive_c/Program Files/Tarnel"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tarnel/Tarnel.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnel'
# Wine's netsh knows no firewall: a stand-in in its place records how the installer and the
# uninstaller call it (build-windows/tests/windows/record_command.exe), and is put back after.
netsh="$WINEPREFIX/drive_c/windows/system32/netsh.exe"
netsh_calls=$work/netsh-calls.txt
with_netsh_recorded() {
  cp "$netsh" "$work/netsh.exe.wine"
  cp build-windows/tests/windows/record_command.exe "$netsh"
  TARNEL_RECORD=$(winpath "$netsh_calls") WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d;netsh.exe=n' \
    timeout 120 "$wine" "$@" >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w
  cp "$work/netsh.exe.wine" "$netsh"
}
rule_add() { # PROGRAM
  printf '"C:\\windows\\system32\\netsh.exe" advfirewall firewall add rule name="Tarnel update server (%s)" dir=in action=allow program="C:\\Program Files\\Tarnel\\%s" protocol=TCP localport=6000 profile=any enable=yes' "$1" "$1"
}
rule_delete() { # PROGRAM
  printf '"C:\\windows\\system32\\netsh.exe" advfirewall firewall delete rule name="Tarnel update server (%s)" dir=in program="C:\\Program Files\\Tarnel\\%s"' "$1" "$1"
}
if [ -f "$setup" ]; then
  : >"$netsh_calls"
  with_netsh_recorded "$setup" /S
  missing=$(for f in tarnel.exe tarnel-cli.exe pcs-sim.exe Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll libstdc++-6.dll \
                      libgcc_s_seh-1.dll libwinpthread-1.dll platforms/qwindows.dll styles/qwindowsvistastyle.dll \
                      README.txt licences/Qt-copyright.txt licences/LGPL-3.txt licences/GPL-3.txt \
                      licences/MinGW-GCC-runtime-copyright.txt licences/MinGW-w64-copyright.txt \
                      licences/libsodium-copyright.txt uninstall.exe; do [ -f "$programs/$f" ] || echo "$f"; done)
  [ -z "$missing" ] && pass "installed: program files" || fail "installed: missing $missing"
  [ -f "$menu" ] && pass "installed: Start-menu entry" || fail "installed: no Start-menu entry at $menu"
  if "$wine" reg query "$key" /v DisplayVersion 2>/dev/null | grep -q "$version"; then
    pass "installed: uninstall entry, version $version"
  else
    fail "installed: no uninstall entry $key"
  fi
  size=$("$wine" reg query "$key" /v EstimatedSize 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_DWORD *0x\([0-9a-fA-F]*\).*/\1/p')
  installed_kib=$(du -sk --apparent-size "$programs" | cut -f1)
  # What the installer measured against what is there (the uninstaller is written after it measured).
  if [ -n "$size" ] && [ $((16#$size)) -gt $((installed_kib * 9 / 10)) ] && [ $((16#$size)) -le "$installed_kib" ]; then
    pass "installed: EstimatedSize $((16#$size)) KiB (the folder holds $installed_kib KiB)"
  else
    fail "installed: EstimatedSize '${size}' against $installed_kib KiB"
  fi
  # Both programs allowed in on port 6000 for every profile, each rule replacing one of its name.
  calls=$(tr -d '\r' <"$netsh_calls")
  expected=$(printf '%s\n' \
    '"C:\windows\system32\netsh.exe" advfirewall firewall delete rule name="Tarnel update server (tarnel.exe)" dir=in' \
    "$(rule_add tarnel.exe)" \
    '"C:\windows\system32\netsh.exe" advfirewall firewall delete rule name="Tarnel update server (tarnel-cli.exe)" dir=in' \
    "$(rule_add tarnel-cli.exe)")
  [ "$calls" = "$expected" ] && pass "installed: the firewall rules for tarnel.exe and tarnel-cli.exe on TCP 6000, every profile" ||
    fail "installed: netsh was called as: $calls"
  # The installed window alone (no build folders on its path) opens and shows the PC's first address.
  out=$(TARNEL_WINE_BARE=1 timeout 120 "$wine" "$programs/tarnel.exe" --version 2>&1 || true)
  grep -q "$version" <<<"$out" && pass "installed: tarnel.exe --version says $version" || fail "installed: --version: $out"
  (cd "$work" && TARNEL_WINE_BARE=1 "$wine" "$programs/tarnel.exe" >/dev/null 2>&1 &)
  # The window opens within seconds, or a minute on a loaded machine: look until it is there.
  shown=
  for _ in $(seq 60); do
    sleep 1
    import -window root "$work/screen.png" 2>/dev/null || continue
    [ "$(convert "$work/screen.png" -format '%k' info:)" -gt 8 ] || continue
    sleep 2 # let it finish painting
    import -window root "$work/screen.png" && convert "$work/screen.png" -trim +repage "$artifacts/installed-window.png"
    shown=$(convert "$artifacts/installed-window.png" -format '%wx%h' info:)
    break
  done
  if [ -n "$shown" ] && [ "${shown%x*}" -gt 300 ]; then pass "installed: the window shows ($shown, $artifacts/installed-window.png)"; else
    fail "installed: no window on the screen within a minute"; fi
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  /usr/lib/wine/wineserver -w 2>/dev/null || true
  : >"$netsh_calls"
  with_netsh_recorded "$programs/uninstall.exe" /S
  calls=$(tr -d '\r' <"$netsh_calls")
  expected=$(printf '%s\n' "$(rule_delete tarnel.exe)" "$(rule_delete tarnel-cli.exe)")
  [ "$calls" = "$expected" ] && pass "uninstalled: exactly the installer's two firewall rules removed" ||
    fail "uninstalled: netsh was called as: $calls"
  left=$(ls -A "$programs" 2>/dev/null || true)
  if [ -z "$left" ] && [ ! -f "$menu" ] && ! "$wine" reg query "$key" >/dev/null 2>&1; then
    pass "uninstalled: files, Start-menu entry and uninstall entry gone"
  else
    fail "uninstalled: left behind: ${left:-} $([ -f "$menu" ] && echo "$menu")"
  fi
else
  fail "no installer $setup (scripts/windows.sh makes it)"
fi

echo "The home folder:"
# Wine's menu builder is off: no run here wrote menu entries or icons for this prefix. Other runs with
# other prefixes may share the home folder, so only what names this prefix counts against this one.
if [ -n "${TARNEL_HOME_BEFORE:-}" ]; then
  new_files=$(home_menus | comm -13 "$TARNEL_HOME_BEFORE" -)
  ours=$(while IFS= read -r f; do [ -n "$f" ] && grep -qsF "$WINEPREFIX" "$f" && echo "$f"; done <<<"$new_files"; true)
  [ -z "$ours" ] && pass "home: no Wine menu entries or icons left ($(grep -c . <<<"$new_files" || true) new files of other runs)" ||
    fail "home: Wine menu entries written: $ours"
fi

echo "windows_test.sh: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
