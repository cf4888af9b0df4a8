#!/usr/bin/env bash
# Builds everything into build-asan/ with AddressSanitizer and UndefinedBehaviorSanitizer and runs the
# whole suite there; the first report ends its case and fails the run. Extra arguments go to ctest
# (for example -R link_tests).
# Leak reports are off: Qt keeps its start-up allocations to the end of the process.
# The vptr check is off: it probes memory through a pipe, so in the cases that use up every descriptor
# on purpose it reports sound calls as bad ones.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-$(command -v ccache || true)}"
sanitize="-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEL_WERROR=ON \
  "-DCMAKE_CXX_FLAGS=$sanitize" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
cmake --build build-asan --parallel "$(nproc)"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cd build-asan
ctest --output-on-failure --parallel 4 --timeout 600 "$@"
