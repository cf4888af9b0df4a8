#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on) and runs each
# for a bounded time, starting from its seed corpus in tests/fuzz/<target>/corpus.
#   scripts/fuzz.sh [seconds per target, default 60] [target...]
# A failing input is written to build-fuzz/findings/<target>/ and the script fails; keep it as a
# regression case in tests/fuzz/<target>/regressions/ once the fault is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(dotted_quad parameter_file modbus_reply update_server_receive minisign_text)

export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-$(command -v ccache || true)}"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEL_FUZZ=ON \
  -DTARNEL_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j2 --target "${targets[@]/#/fuzz_}"

export QT_QPA_PLATFORM=offscreen
status=0
for target in "${targets[@]}"; do
  work="build-fuzz/corpus/$target" findings="build-fuzz/findings/$target"
  mkdir -p "$work" "$findings"
  echo "== fuzz_$target for ${seconds}s"
  # New inputs go to the work corpus; the seeds in the repository stay as they are.
  if ! "build-fuzz/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -artifact_prefix="$findings/" -print_final_stats=1 \
    "$work" "tests/fuzz/$target/corpus" "tests/fuzz/$target/regressions" 2>"build-fuzz/fuzz_$target.log"; then
    tail -n 40 "build-fuzz/fuzz_$target.log"
    echo "fuzz_$target found a failing input in $findings"
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "build-fuzz/fuzz_$target.log" || true
  fi
done
exit $status
