#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds and runs every test (headless).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check_format.sh
bash scripts/build.sh
export QT_QPA_PLATFORM=offscreen
(cd build && ctest --output-on-failure --parallel 4 --timeout 300)
# clang-tidy over the project's own sources; any finding fails the run.
bash scripts/check_tidy.sh build
# Every function that takes outside bytes, fuzzed for a bounded time (TARNEL_FUZZ_SECONDS each, 0 to skip).
if [ "${TARNEL_FUZZ_SECONDS:-60}" != 0 ]; then
  bash scripts/fuzz.sh "${TARNEL_FUZZ_SECONDS:-60}"
fi
# The whole suite once more, built with AddressSanitizer and UndefinedBehaviorSanitizer; any report fails it
# (TARNEL_SANITIZE=0 skips the stage). Leak reports are off: Qt's own start-up allocations are reported as leaks.
if [ "${TARNEL_SANITIZE:-1}" != 0 ]; then
  sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEL_WERROR=ON \
    "-DCMAKE_CXX_FLAGS=$sanitize" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
  cmake --build build-asan --parallel "$(nproc)"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --output-on-failure --parallel 4 --timeout 600 -E '^package_tests\.')
fi
