#!/usr/bin/env bash
# Runs one whole-program or browser test N times in a row on 2 pinned cores (REPEAT_CORES, 0,1 by
# default), through CTest (so it gets the environment and zone of its registration), and prints
# how many runs passed.
#   tests/e2e/program/repeat.sh N NAME [BUILD_DIR]     e.g.  repeat.sh 10 family_switch
# NAME is the script's name without .e2e.mjs, under tests/e2e/program or tests/e2e/web (the
# program's is taken when both hold it); each run's output is kept in BUILD_DIR/repeat-NAME/.
set -u
if [ $# -lt 2 ]; then
  echo "usage: $0 N NAME [BUILD_DIR]" >&2
  exit 2
fi
runs=$1
name=$2
build=${3:-$(cd "$(dirname "$0")/../../.." && pwd)/build}
out="$build/repeat-$name"
test=""
for group in program web; do
  if ctest --test-dir "$build" -N -R "^e2e_${group}_${name}\$" | grep -q '^Total Tests: 1$'; then
    test="e2e_${group}_${name}"
    break
  fi
done
if [ -z "$test" ]; then
  echo "no test e2e_program_$name or e2e_web_$name in $build" >&2
  exit 2
fi
mkdir -p "$out"
passed=0
failed=0
for i in $(seq 1 "$runs"); do
  start=$(date +%s)
  if taskset -c "${REPEAT_CORES:-0,1}" ctest --test-dir "$build" -R "^${test}\$" --output-on-failure >"$out/run-$i.log" 2>&1 &&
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
