#!/usr/bin/env bash
# Configures and builds Tarnel into build/ (warnings are errors).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEL_WERROR=ON "$@" >/dev/null
cmake --build build --parallel "$(nproc)"
