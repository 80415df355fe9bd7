#!/usr/bin/env bash
# `make run` as a person meets it, headless (the display it names is not there): one line to act
# on (the address and the demo account beside it), and the program gets only the arguments the
# user gave, never the build folder.
set -uo pipefail
src=${ORVANE_SOURCE_DIR:?}
build=${ORVANE_BUILD_DIR:?}
[[ -x $build/src/main/orvane-uploader && -x $build/service/orvane-service ]] || { echo "skipped: not built"; exit 77; }
base=${ORVANE_TEST_TMP:-${TMPDIR:-/tmp}}
mkdir -p "$base"
root=$(mktemp -d "$base/desktop-run-XXXXXX")
export HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config XDG_CACHE_HOME=$root/cache
export XDG_RUNTIME_DIR=$root/runtime ORVANE_RUN_DIR=$root/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS API_URL
# A display named that is not there: the program runs headless, and only its address is shown.
dead=79
while [[ -e /tmp/.X11-unix/X$dead || -e /tmp/.X$dead-lock ]]; do dead=$((dead + 1)); done
export DISPLAY=:$dead

passed=0 failed=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; passed=$((passed + 1)); else echo "FAIL $what"; failed=$((failed + 1)); fi
}

exe=$(realpath "$build/src/main/orvane-uploader")
(cd "$src" && exec scripts/run "$build" --port=0 >"$root/out" 2>"$root/err") &
runner=$!
pid=""
for _ in $(seq 1 150); do
  grep -q '^Abra no navegador' "$root/out" 2>/dev/null && break
  sleep 0.2
done
pid=$(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$exe" 2>/dev/null | while read -r e; do
  p=$(cut -d/ -f3 <<<"$e")
  grep -qz "^$root/data" <(tr '\0' '\n' <"/proc/$p/environ" | sed -n 's/^XDG_DATA_HOME=//p') 2>/dev/null && echo "$p"
done | head -n1)
echo "     $(cat "$root/out")"
check "one line is printed" test "$(wc -l <"$root/out")" -eq 1
check "it names the address and the demo account" grep -qE '^Abra no navegador: http://127\.0\.0\.1:[0-9]+/\?k=[0-9a-f]+  \(conta de demonstração: [^ ]+@[^ ]+ / senha [^ ]+\)$' "$root/out"
args=""
[[ -n $pid ]] && args=$(tr '\0' ' ' <"/proc/$pid/cmdline")
check "the program gets only the user's arguments" test "$args" = "$build/src/main/orvane-uploader --port=0 "
kill -INT "$runner" 2>/dev/null
[[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null
wait "$runner" 2>/dev/null
echo "$passed passed, $failed failed"
# A passing run leaves nothing behind; a failing one keeps its files to look at.
((failed == 0)) || exit 1
[[ -n ${ORVANE_KEEP_TEST_DIRS:-} ]] || rm -rf "$root"
