#!/usr/bin/env bash
# The window's transfer in a real X window (Xvfb) with the accessibility bridge on, as on an
# operator's desktop with a screen reader or a test driver attached, against socat -b4096: 64 MiB
# to one panel (bench-sink), interleaved, in a network namespace of its own (root). Needs
# build-bench/ (bench/run.sh builds it), Xvfb, dbus and at-spi2-core.
#   real_window.sh [REPS] [OTHER_BENCH_WINDOW]   OTHER_BENCH_WINDOW: another build's bench-window,
#                                                measured in the same interleaving
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != --inside ]; then
  exec unshare --net bash "$0" --inside "${1:-5}" "${2:-}"
fi
reps=$2
other=$3
ip link set lo up
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/firmware.bin"
export WORK=$work REPS=$reps OTHER=$other
dbus-run-session -- bash -c '
  set -euo pipefail
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  launcher=$!
  sleep 1
  sink=build-bench/bench/bench-sink
  window() { # BENCH_WINDOW: MB/s of one transfer in a real window with the bridge on
    xvfb-run -a -s "-screen 0 1024x768x24" env QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
      "$1" transfer "$WORK/firmware.bin" 1 "$sink" 2>/dev/null | sed -n "s/.*\"mbps\": \([0-9.]*\).*/\1/p"
  }
  socat_rate() {
    socat -u -b4096 "OPEN:$WORK/firmware.bin" TCP-LISTEN:7300,bind=127.0.0.1,reuseaddr &
    local server=$!
    local out
    out=$("$sink" 127.0.0.1 7300 $((64 * 1024 * 1024)))
    wait "$server"
    python3 -c "import sys; b, f, l = map(int, sys.argv[1:]); print(f\"{b / ((l - f) / 1e9) / 1e6:.1f}\")" $out
  }
  for i in $(seq "$REPS"); do
    t=$(window build-bench/bench/bench-window)
    o=""
    [ -n "$OTHER" ] && o=$(window "$OTHER")
    s=$(socat_rate)
    python3 -c "import sys; t, s = float(sys.argv[1]), float(sys.argv[2]); o = sys.argv[3]
print(f\"window {t:.1f} MB/s, socat {s:.1f} MB/s, ratio {t / s:.3f}\" + (f\"; other window {float(o):.1f} MB/s, ratio {float(o) / s:.3f}\" if o else \"\"))" "$t" "$s" "$o"
  done
  kill "$launcher" 2>/dev/null || true
'
