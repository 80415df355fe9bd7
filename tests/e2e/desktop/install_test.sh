#!/usr/bin/env bash
# `make install` for one user, into a throwaway HOME: the program goes in stripped and under
# 40 MB with its debug info beside it, the menu entry passes desktop-file-validate, the scheme is
# the user's default for orvane://, and gio opens such a link with the installed program.
set -uo pipefail
src=${ORVANE_SOURCE_DIR:?}
build=${ORVANE_BUILD_DIR:?}
[[ -x $build/src/main/orvane-uploader ]] || { echo "skipped: program not built"; exit 77; }
for tool in desktop-file-validate gio xdg-mime; do
  command -v $tool >/dev/null || { echo "skipped: $tool missing"; exit 77; }
done
base=${ORVANE_TEST_TMP:-${TMPDIR:-/tmp}}
mkdir -p "$base"
root=$(mktemp -d "$base/desktop-install-XXXXXX")
export HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config XDG_CACHE_HOME=$root/cache
export XDG_RUNTIME_DIR=$root/runtime ORVANE_BIN_DIR=$root/bin
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_CURRENT_DESKTOP API_URL
export API_URL=http://127.0.0.1:9/

passed=0 failed=0
check() {  # what, then the command
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
    passed=$((passed + 1))
  else
    echo "FAIL $what"
    failed=$((failed + 1))
  fi
}

out=$(cd "$src" && scripts/install "$build" 2>&1)
check "scripts/install succeeds" test $? -eq 0
exe=$ORVANE_BIN_DIR/orvane-uploader
entry=$XDG_DATA_HOME/applications/orvane-uploader.desktop
size_kb=$(du -sk "$exe" | cut -f1)
echo "     du -sh: $(du -sh "$exe" | cut -f1)"
check "the installed program is under 40 MB" test "$size_kb" -lt $((40 * 1024))
check "it carries no debug sections" bash -c "! readelf -S '$exe' | grep -q '\.debug_info'"
check "its debug info lies under the user's data folder" test -s "$XDG_DATA_HOME/orvane-uploader/debug/orvane-uploader.debug"
check "the stripped program still runs" bash -c "'$exe' --version | grep -q '^orvane-uploader '"
validate=$(desktop-file-validate "$entry" 2>&1)
check "desktop-file-validate is clean" test -z "$validate"
[[ -z $validate ]] || echo "$validate"
check "Exec names the program unquoted, with %u" grep -qx "Exec=$exe %u" "$entry"
check "orvane:// goes to the entry" test "$(xdg-mime query default x-scheme-handler/orvane)" = orvane-uploader.desktop
# The entry's Icon= names the logo, which lies in the user's icon theme at every size the build made.
icons_same() {
  local n=0 png
  for png in "$build"/context/icons/hicolor/*/apps/orvane-uploader.png; do
    cmp -s "$png" "$XDG_DATA_HOME/icons/hicolor/${png#"$build"/context/icons/hicolor/}" || return 1
    n=$((n + 1))
  done
  ((n >= 8))
}
check "Icon= names the installed logo" grep -qx "Icon=orvane-uploader" "$entry"
check "the logo is in the user's icon theme at every size" icons_same

# gio open starts the installed program with the link (headless here: no display).
link='orvane://upload?files=/nao/existe.jpg'
gio open "$link" >"$root/gio.out" 2>&1 &
started=""
# Up to 90 s: a limit that only stops a hang.
for _ in $(seq 1 450); do
  started=$(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$exe" 2>/dev/null | head -n1 | cut -d/ -f3)
  [[ -n $started ]] && break
  sleep 0.2
done
args=""
[[ -n $started ]] && args=$(tr '\0' ' ' <"/proc/$started/cmdline" 2>/dev/null)
check "gio open starts the installed program with the link" test "$args" = "$exe $link "
[[ -n $started ]] && kill -TERM "$started" 2>/dev/null
# The program is gio's child, not ours: its own end is waited for, or it may still be writing
# into the folders removed below (up to 90 s: a limit that only stops a hang).
for _ in $(seq 1 450); do
  [[ -n $started && -e /proc/$started ]] || break
  sleep 0.2
done
wait
echo "$passed passed, $failed failed"
# A passing run leaves nothing behind; a failing one keeps its files to look at.
((failed == 0)) || exit 1
[[ -n ${ORVANE_KEEP_TEST_DIRS:-} ]] || rm -rf "$root"
