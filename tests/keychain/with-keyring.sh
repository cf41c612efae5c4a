#!/bin/sh
# Runs a command inside a private D-Bus session that holds an unlocked gnome-keyring, with HOME and
# the XDG folders in a fresh temporary folder, so tests never touch the user's own keyring.
# With --display first, the command also gets a private X server (xvfb-run).
# Usage: with-keyring.sh [--display] command [args...]
set -eu
with_display=no
if [ "${1:-}" = "--display" ]; then
    with_display=yes
    shift
fi
[ $# -gt 0 ] || { echo "usage: $0 [--display] command [args...]" >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillora-keyring.XXXXXX")
trap 'rm -rf "$scratch" 2>/dev/null || true' EXIT INT TERM
mkdir -m 700 "$scratch/home" "$scratch/run"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS

# Inside the session: start the keyring, wait until it owns the Secret Service name (a call made
# earlier would have the bus start a second, locked daemon), then run the command.
inner='
echo quillora-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || {
    echo "with-keyring: gnome-keyring-daemon did not start" >&2; exit 1; }
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || { echo "with-keyring: no Secret Service on the bus" >&2; exit 1; }
    sleep 0.05
done
"$@"
'
status=0
if [ $with_display = yes ]; then
    xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" dbus-run-session -- sh -c "$inner" sh "$@" || status=$?
else
    unset DISPLAY WAYLAND_DISPLAY
    dbus-run-session -- sh -c "$inner" sh "$@" || status=$?
fi
exit $status
