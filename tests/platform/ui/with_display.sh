#!/bin/sh
# Runs a command on a private X display (Xvfb, the display number picked by
# the server itself, a cookie of its own) inside a private D-Bus session.
# Usage: with_display.sh command [args...]
set -u
dir=$(mktemp -d /tmp/qmx.XXXXXX) || exit 1
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export XAUTHORITY="$dir/Xauthority"
: > "$XAUTHORITY"
xauth -q -f "$XAUTHORITY" add :0 MIT-MAGIC-COOKIE-1 "$cookie" || { rm -rf "$dir"; exit 1; }

mkfifo "$dir/displayfd"
Xvfb -displayfd 3 -auth "$XAUTHORITY" -screen 0 1280x1024x24 -nolisten tcp -noreset \
    3>"$dir/displayfd" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
cleanup() {
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

number=""
read -r number < "$dir/displayfd"
if [ -z "$number" ]; then
    echo "with_display.sh: Xvfb did not start" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
fi
export DISPLAY=":$number"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" MIT-MAGIC-COOKIE-1 "$cookie"
unset WAYLAND_DISPLAY
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 GDK_SCALE=1 GDK_DPI_SCALE=1

dbus-run-session -- "$@"
