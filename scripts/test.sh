#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds and runs every test
# case (headless), and says how long it took. A second run rebuilds only what
# changed. The slow gates (clang-tidy, sanitizers, fuzzing) are scripts/check.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
bash scripts/setup.sh
bash scripts/check_format.sh
bash scripts/build.sh
# Every test the fault table of tests/README.md names must be a case the build lists.
bash scripts/check_fault_table.sh
built=$(date +%s)
export QT_QPA_PLATFORM=offscreen
(cd build && ctest --output-on-failure --parallel 4 --timeout 300)
end=$(date +%s)
printf 'test.sh: every test passed in %dm%02ds (set-up and build %dm%02ds, tests %dm%02ds)\n' \
  $(((end - start) / 60)) $(((end - start) % 60)) $(((built - start) / 60)) $(((built - start) % 60)) \
  $(((end - built) / 60)) $(((end - built) % 60))
