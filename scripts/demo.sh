#!/usr/bin/env bash
# Tries the whole tool on one machine: builds, starts the device simulator on
# 127.0.0.1:502 and then Tarnel, and says what to type. Arguments go to the
# simulator (see build/tools/pcs-sim/pcs-sim --help), e.g. --not-remote-from 3.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

if [ -z "${QT_QPA_PLATFORM:-}" ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "The demo opens Tarnel's window: run it from a desktop session." >&2
  echo "Under sudo, keep the session's variables:" >&2
  echo "  sudo --preserve-env=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,XDG_RUNTIME_DIR bash scripts/demo.sh" >&2
  exit 1
fi

bash scripts/setup.sh
bash scripts/build.sh

sim=$top/build/tools/pcs-sim/pcs-sim

# The access code Tarnel takes: its setting when one is stored, else the default.
# The simulated PCS expects the same one, unless the arguments give it another.
settings=${XDG_CONFIG_HOME:-${HOME:-/root}/.config}/Tarnel/Tarnel.ini
access_code=QTZ415263
stored=
if [ -f "$settings" ]; then
  stored=$(sed -n 's/^AccessCode=//p' "$settings" | tail -n 1 | tr -d '\r')
fi
if [ -n "$stored" ]; then
  if [[ $stored =~ ^[A-Z]{3}[0-9]{6}$ ]]; then
    access_code=$stored
  else
    echo "Note: the access code stored in $settings is not three capital letters and six digits," >&2
    echo "so Tarnel will take no password until it is corrected." >&2
  fi
fi

# The folder Tarnel starts in: its default.ini and a firmware file to send.
demo=$top/build/demo
mkdir -p "$demo"
printf '4097\n300\n4098\n1\n4099\n50\n4100\n65535\n' > "$demo/default.ini"
[ -f "$demo/firmware.bin" ] || head -c $((2 * 1024 * 1024 + 123)) /dev/urandom > "$demo/firmware.bin"
sha=$(sha256sum "$demo/firmware.bin" | cut -d' ' -f1)

# The panel connects to 127.0.0.1 whatever address the login names, so the demo
# never leaves this machine; its log goes to the terminal, its summary to a file.
log=$demo/pcs-sim.log
"$sim" --listen 127.0.0.1:502 --panel-to 127.0.0.1 --idle 1500 --access-code "$access_code" \
  --summary "$demo/summary.json" "$@" \
  > /dev/null 2> >(tee "$log" >&2) &
sim_pid=$!
stop_sim() {
  if kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid"
    wait "$sim_pid" || true
    echo
    echo "Simulator summary (writes accepted, logins, panels): $demo/summary.json"
    cat "$demo/summary.json" 2>/dev/null || true
  fi
}
trap stop_sim EXIT

for _ in $(seq 50); do
  grep -q 'listening on' "$log" 2>/dev/null && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    wait "$sim_pid" || true
    echo >&2
    if [ "$(id -u)" -ne 0 ] && grep -q 'Permission denied' "$log"; then
      echo "The simulated PCS needs port 502, which only root may open. Either run the demo as root:" >&2
      echo "  sudo --preserve-env=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,XDG_RUNTIME_DIR bash scripts/demo.sh" >&2
      echo "or let the simulator open port 502 as you (again after each rebuild), then run the demo again:" >&2
      echo "  sudo setcap cap_net_bind_service=+ep $sim" >&2
    else
      echo "The simulated PCS could not start (see its message above)." >&2
    fi
    exit 1
  fi
  sleep 0.1
done

cat <<EOF

A simulated PCS is listening on 127.0.0.1:502. In the Tarnel window:
  1. Server PC IP: type 127.0.0.1, then press "Start update server" and close its box.
     (The field first shows this PC's network address; the simulated panel connects on loopback.)
  2. Update group, PCS IP: type 127.0.0.1.
  3. Password: type $access_code and press "Send password".
     The simulator logs the identity read, the login and its panel joining;
     the status list shows the masked login line and "127.0.0.1join".
  4. "Choose firmware": pick $demo/firmware.bin, then press "UPDATE NOW".
     The simulator logs the bytes and SHA-256 its panel received; the file's is
     $sha
  5. Batch group, PCS IP: type 127.0.0.1, press "Connect", then "Batch setting".
     It writes the pairs of $demo/default.ini; the simulator logs each write.
Close the window to end the demo.

EOF
cd "$demo"
status=0
"$top/build/app/tarnel" || status=$?
exit "$status"
