#!/usr/bin/env bash
# Takes a picture of the operator window: starts tablebot under a virtual X display
# (Xvfb) with a throwaway settings file, waits for the window, grabs the screen into
# docs/window.png with ImageMagick's `import`, then stops the program (SIGTERM closes
# the window, which shuts the services down) and the display. Not part of the tests.
#
#   scripts/screenshot-window.sh [BUILD_DIR]     default BUILD_DIR: build
#   SCREEN=1280x720 scripts/screenshot-window.sh  a smaller screen: the window scrolls
#   WAIT=5 OUT=/tmp/w.png scripts/screenshot-window.sh
#
# The screen defaults to the window's design size (2166 x 867) so the whole client area
# shows; without a window manager there is no title bar in the picture.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
screen="${SCREEN:-2166x867}"
wait_seconds="${WAIT:-3}"
out="${OUT:-$root/docs/window.png}"
program="$build/host/tablebot-window"

for tool in Xvfb import; do
  command -v "$tool" >/dev/null || { echo "screenshot: $tool missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$program" ] || { echo "screenshot: build first: cmake --build $build --target tablebot-window" >&2; exit 1; }

work="$(mktemp -d)"
xvfb_pid=""
bot_pid=""
cleanup() {
  [ -n "$bot_pid" ] && kill "$bot_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Throwaway settings: placeholders only; nothing is started, nothing is reachable.
cat >"$work/tablebot.toml" <<'EOF'
[telegram]
token = "screenshot-placeholder"
group_chat_id = "-1000000000000"

[database]
socket = "/nonexistent/screenshot.sock"

[webhook]
host_name = "bot.example.invalid"
EOF
chmod 600 "$work/tablebot.toml"

# Xvfb picks a free display number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "screenshot: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM

# Settings come from the throwaway file only.
for name in $(env | sed -n 's/^\(TABLEBOT_[A-Z0-9_]*\)=.*/\1/p'); do unset "$name"; done
"$program" --config "$work/tablebot.toml" >"$work/tablebot.log" 2>&1 &
bot_pid=$!
sleep "$wait_seconds"
kill -0 "$bot_pid" 2>/dev/null || { echo "screenshot: tablebot ended early" >&2; cat "$work/tablebot.log" >&2; exit 1; }

mkdir -p "$(dirname "$out")"
import -display "$DISPLAY" -window root "$out"

kill -TERM "$bot_pid"
wait "$bot_pid" || true
bot_pid=""
echo "screenshot: wrote $out"
