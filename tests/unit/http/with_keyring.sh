#!/bin/sh
# Starts an unlocked gnome-keyring on the current (private) session bus, then runs the command.
set -e
keyring_home=$(mktemp -d)
export HOME="$keyring_home" XDG_DATA_HOME="$keyring_home/data"
eval "$(printf 'orvane-test' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
status=0
"$@" || status=$?
[ -n "$GNOME_KEYRING_PID" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null || true
rm -rf "$keyring_home"
exit $status
