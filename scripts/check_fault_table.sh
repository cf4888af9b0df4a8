#!/usr/bin/env bash
# Fails when a test that the fault table of tests/README.md names is not among the cases CTest lists,
# so the table cannot keep naming a case that was renamed, moved or removed. Needs a configured and
# built build folder (default: build/); scripts/test.sh runs it after the build.
#   check_fault_table.sh [BUILD_DIR]
# A name in the table is a whole case (`target.Suite.Case`, `target.Prefix/Suite.Case/Row`), a pattern
# with `*`, a whole suite (`target.Suite`), or `...Case`: another case of the suite named just before it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
table=tests/README.md
mapfile -t cases < <(cd "$build" && ctest -N | sed -n 's/^ *Test *#[0-9]*: //p' | sed 's/  #.*//')
if [ ${#cases[@]} -eq 0 ]; then
  echo "check_fault_table.sh: ctest -N lists no case in $build" >&2
  exit 1
fi

listed() {
  local name=$1 case
  for case in "${cases[@]}"; do
    if [[ $name == *'*'* ]]; then
      # shellcheck disable=SC2053 # the name is a pattern
      [[ $case == $name ]] && return 0
    elif [[ $case == "$name" || $case == "$name".* || $case == "$name"/* ]]; then
      return 0
    fi
  done
  return 1
}

checked=0
missing=0
# The table's rows, from its heading to the next heading; the last cell names the tests.
while IFS= read -r row; do
  cell=${row% |}
  cell=${cell##*| }
  base=
  while IFS= read -r name; do
    [ -n "$name" ] || continue
    if [[ $name == ...* ]]; then
      if [ -z "$base" ]; then
        echo "$table: \`$name\` follows no test of its suite: $row" >&2
        missing=$((missing + 1))
        continue
      fi
      name=$base${name#...}
    else
      base=${name%.*}.
    fi
    checked=$((checked + 1))
    if ! listed "$name"; then
      echo "$table: the fault table names \`$name\`, which ctest -N does not list" >&2
      missing=$((missing + 1))
    fi
  done < <(grep -o '`[^`]*`' <<<"$cell" | tr -d '`')
done < <(sed -n '/^## Faults and what the tool does/,/^## [^F]/p' "$table" | grep '^| ' | grep -v '^| Fault |')

if [ "$checked" -eq 0 ]; then
  echo "check_fault_table.sh: no test names found in the fault table of $table" >&2
  exit 1
fi
if [ "$missing" -ne 0 ]; then
  echo "check_fault_table.sh: $missing of $checked names in the fault table are not cases" >&2
  exit 1
fi
echo "fault table: all $checked test names are cases ctest lists"
