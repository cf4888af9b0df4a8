#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the project's own C++ sources as the build
# compiles them, and fails on any finding. Needs a configured build folder
# (default: build/), e.g. after scripts/build.sh.
#   check_tidy.sh [BUILD_DIR] [FILE...]   FILEs: only those sources
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd -P)
build=${1:-build}
shift || true
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json: run scripts/build.sh first" >&2; exit 1; }

if [ $# -gt 0 ]; then
  files=("$@")
else
  # Every source the build compiles, except what the build itself generates (moc).
  builddir=$(cd "$build" && pwd -P)
  mapfile -t files < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
    grep -v "^$builddir/" | grep "^$top/" | sed "s|^$top/||" | sort -u)
fi

start=$(date +%s)
logs=$build/clang-tidy
rm -rf "$logs"
mkdir -p "$logs"
# One log per source, so parallel runs do not mix their lines. Headers are
# checked where they are included, but only the project's own.
filter="^$top/(app|auth|bench|cli|delivery|fleet|fuzz|link|net|session|tests|tools)/"
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -P "$(nproc)" -I{} sh -c 'clang-tidy -p "$1" --quiet --header-filter="$2" "$3" >"$4/$(echo "$3" | tr / _).log" 2>&1' \
    sh "$build" "$filter" {} "$logs" || status=$?
if [ "$status" -ne 0 ]; then
  cat "$logs"/*.log | grep -E ': (warning|error):' | sort -u >&2 || cat "$logs"/*.log >&2
  echo "clang-tidy: findings above (full output in $logs/)" >&2
  exit 1
fi
echo "clang-tidy: ${#files[@]} files clean in $(($(date +%s) - start)) s"
