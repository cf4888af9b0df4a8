#!/usr/bin/env bash
# Configures and builds Tarnel into build/ (warnings are errors). Compiles through
# ccache when it is installed, so a build after a fresh clone or a cleaned folder
# takes again what an earlier one compiled.
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEL_WERROR=ON "${launcher[@]}" "$@" >/dev/null
cmake --build build --parallel "$(nproc)"
