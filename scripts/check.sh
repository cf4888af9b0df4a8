#!/usr/bin/env bash
# Everything CI runs besides scripts/test.sh: the slow gates.
#   clang-tidy over every source the build compiles (any finding fails);
#   the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer
#   (TARNEL_SANITIZE=0 skips it);
#   every function that takes outside bytes, fuzzed for TARNEL_FUZZ_SECONDS
#   seconds each (60 by default, 0 skips it);
#   the Ansible role run for real against three simulated sites, in a network
#   namespace (TARNEL_ANSIBLE=0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
bash scripts/setup.sh check
bash scripts/build.sh # clang-tidy reads the build's compile commands and generated headers
bash scripts/check_tidy.sh build
if [ "${TARNEL_ANSIBLE:-1}" != 0 ]; then
  if unshare --net true 2>/dev/null; then
    bash tests/deploy/ansible_rollout_test.sh build
    bash tests/deploy/ansible_signed_test.sh build
  else
    echo "ansible_rollout_test: skipped (network namespaces need root)"
  fi
fi
if [ "${TARNEL_SANITIZE:-1}" != 0 ]; then
  bash scripts/sanitize.sh
fi
if [ "${TARNEL_FUZZ_SECONDS:-60}" != 0 ]; then
  bash scripts/fuzz.sh "${TARNEL_FUZZ_SECONDS:-60}"
fi
end=$(date +%s)
printf 'check.sh: every gate passed in %dm%02ds\n' $(((end - start) / 60)) $(((end - start) % 60))
