#!/usr/bin/env bash
# Builds in release mode and runs every benchmark on loopback: one table on
# stdout, the same as JSON in build-bench/bench-results.json (or --json PATH).
# Options go to bench/bench.py: --reps N, --batch-reps N, --skip-batch, --json PATH.
set -euo pipefail
cd "$(dirname "$0")/.."

# The reference tool for throughput.
if ! command -v socat >/dev/null; then
  if [ "$(id -u)" = 0 ]; then apt-get install -y socat; else sudo apt-get install -y socat; fi
fi

export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-$(command -v ccache || true)}"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNEL_BUILD_TESTS=OFF -DTARNEL_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j2 --target bench-window bench-floor bench-floor-font bench-sink bench-plain bench-plain-panels bench-plain-rollout bench-run tarnel-cli \
  pcs-sim

args=(--build "$PWD/build-bench" --json "$PWD/build-bench/bench-results.json" "$@")
export QT_QPA_PLATFORM=offscreen
# A network namespace of its own: ports 502, 6000 and 7000+ cannot meet anything else.
if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net bash -c 'ip link set lo up && exec python3 bench/bench.py "$@"' bench "${args[@]}"
fi
exec python3 bench/bench.py "${args[@]}"
