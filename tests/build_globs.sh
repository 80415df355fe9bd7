#!/usr/bin/env bash
# The build writes nothing where the configure step searches for its inputs: a second `make run`
# with nothing changed checks its globs and configures nothing again ("GLOB mismatch!" means it
# would). Then no searched folder may list anything under the build folder, the front end's own
# build output or its installed packages.
set -uo pipefail
build=${1:?build folder}
source=${2:?source folder}
verify=$build/CMakeFiles/VerifyGlobs.cmake
[[ -f $verify ]] || { echo "skipped: no globs to verify in $build"; exit 77; }
failed=0
# What the globs found at configure time, outside the sources they are meant for.
strays=$(sed -n 's/^  "\(.*\)"$/\1/p' "$verify" | grep -E "^($build/|$source/web/dist/|$source/web/node_modules/[^/]+/)" | head -n 5)
if [[ -n $strays ]]; then
  echo "FAIL a glob lists files the build or npm writes, e.g.:"
  sed 's/^/     /' <<<"$strays"
  failed=1
else
  echo "ok   the globs list sources only"
fi
# The globs as they are now, after the build wrote its output.
said=$(cmake -P "$verify" 2>&1)
if grep -q 'GLOB mismatch' <<<"$said"; then
  echo "FAIL after the build, the globs no longer match what the configure step found"
  failed=1
else
  echo "ok   after the build the globs match what the configure step found"
fi
((failed == 0)) && echo "2 passed, 0 failed" || echo "failed"
exit $failed
