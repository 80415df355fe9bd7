#!/bin/sh
# Starts an unlocked gnome-keyring on the current (private) session bus, then runs the command.
set -e
keyring_home=$(mktemp -d)
export HOME="$keyring_home" XDG_DATA_HOME="$keyring_home/data"
eval "$(printf 'orvane-test' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
# The daemon may take its bus name a moment after it returns; a request before that would have
# the bus start a second keyring, one without the unlocked collection.
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    tries=$((tries + 1))
    [ "$tries" -ge 100 ] && break
    sleep 0.05
done
status=0
"$@" || status=$?
[ -n "$GNOME_KEYRING_PID" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null || true
rm -rf "$keyring_home"
exit $status
