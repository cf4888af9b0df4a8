#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds and runs every test (headless).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check_format.sh
bash scripts/build.sh
export QT_QPA_PLATFORM=offscreen
(cd build && ctest --output-on-failure --parallel 4 --timeout 300)
# clang-tidy over every source the build compiles (the tool, its tests and the simulator); any finding fails the run.
bash scripts/check_tidy.sh build
# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer (TARNEL_SANITIZE=0 skips it).
if [ "${TARNEL_SANITIZE:-1}" != 0 ]; then
  bash scripts/sanitize.sh
fi
# Every function that takes outside bytes, fuzzed for a bounded time (TARNEL_FUZZ_SECONDS each, 0 to skip).
if [ "${TARNEL_FUZZ_SECONDS:-60}" != 0 ]; then
  bash scripts/fuzz.sh "${TARNEL_FUZZ_SECONDS:-60}"
fi

