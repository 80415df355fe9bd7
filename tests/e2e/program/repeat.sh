#!/usr/bin/env bash
# Runs one whole-program test N times in a row on 2 pinned cores, through CTest (so it gets the
# environment and zone of its registration), and prints how many runs passed.
#   tests/e2e/program/repeat.sh N NAME [BUILD_DIR]     e.g.  repeat.sh 10 family_switch
# NAME is the script's name without .e2e.mjs; each run's output is kept in BUILD_DIR/repeat-NAME/.
set -u
if [ $# -lt 2 ]; then
  echo "usage: $0 N NAME [BUILD_DIR]" >&2
  exit 2
fi
runs=$1
name=$2
build=${3:-$(cd "$(dirname "$0")/../../.." && pwd)/build}
out="$build/repeat-$name"
mkdir -p "$out"
passed=0
failed=0
for i in $(seq 1 "$runs"); do
  start=$(date +%s)
  if taskset -c 0,1 ctest --test-dir "$build" -R "^e2e_program_${name}\$" --output-on-failure >"$out/run-$i.log" 2>&1 &&
    grep -q '100% tests passed' "$out/run-$i.log" && ! grep -q '(Skipped)' "$out/run-$i.log"; then
    passed=$((passed + 1))
    result=passed
  else
    failed=$((failed + 1))
    result=failed
  fi
  echo "run $i: $result in $(($(date +%s) - start)) s ($out/run-$i.log)"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
