#!/bin/sh
# Regenerates the editor screenshots shown in README.md: the main panel with several instances
# on the machine, the advanced section and the preset menu. Everything runs headless: a private
# Xvfb display, a private shared-machine name and a private settings folder, all removed after.
#   scripts/screenshots.sh [OUTPUT_DIR]     (default: docs/screenshots)
# Needs a build (scripts/build.sh): build/pelmor-host and build/Pelmor.clap.
set -eu
cd "$(dirname "$0")/.."
OUT=${1:-docs/screenshots}
BUILD_DIR=${BUILD_DIR:-build}
HOST="$BUILD_DIR/pelmor-host"
PLUGIN="$BUILD_DIR/Pelmor.clap"
[ -x "$HOST" ] || { echo "screenshots: $HOST missing (run scripts/build.sh)" >&2; exit 1; }
[ -e "$PLUGIN" ] || { echo "screenshots: $PLUGIN missing (run scripts/build.sh)" >&2; exit 1; }
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

work=$(mktemp -d)
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" LIBGL_ALWAYS_SOFTWARE=1
export PELMOR_REGISTRY_NAME="pelmor-screenshots-$$"
xvfb_pid="" peers_pid=""
cleanup() {
    [ -n "$peers_pid" ] && kill "$peers_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -f "/dev/shm/$PELMOR_REGISTRY_NAME"
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A display nobody uses.
n=90
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=":$n"
i=0
until [ -e "/tmp/.X11-unix/X$n" ]; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "screenshots: Xvfb did not start" >&2; exit 1; }
    sleep 0.1
done

# Four other tracks on the machine, playing in real time while the pictures are taken; one of
# them anchored, one driven harder.
"$HOST" render --plugin "$PLUGIN" --realtime --quiet --gen demo:40 --track-name "Kick" --out "$work/1.wav" \
    --track --gen demo:40 --track-name "Bass" --set Drive=1.6 --out "$work/2.wav" \
    --track --gen demo:40 --track-name "Keys" --set Anchor=on --out "$work/3.wav" \
    --track --gen demo:40 --track-name "Lead vocal" --set Drive=0.7 --out "$work/4.wav" >"$work/peers.log" 2>&1 &
peers_pid=$!
sleep 3

# This instance: the main panel once the rail has some history, the advanced section, then the
# preset menu with one preset of the user's own saved through its field.
"$HOST" gui "$PLUGIN" --size 960x600 -- \
    "wait 6000; pixel 480 300; shot $OUT/editor-main.png;" \
    "click 898 95; wait 800; shot $OUT/editor-advanced.png; click 898 95; wait 300;" \
    "click 580 26; wait 300; type Warm; key Return; wait 1200;" \
    "shot $OUT/editor-preset-menu.png; key Escape; wait 200; close" >"$work/gui.log" 2>&1 || {
    cat "$work/gui.log" >&2
    exit 1
}
if grep -q '^pixel 480 300 0 0 0$' "$work/gui.log"; then
    echo "screenshots: the editor drew nothing (does the plug-in give its editor a link?)" >&2
    rm -f "$OUT/editor-main.png" "$OUT/editor-advanced.png" "$OUT/editor-preset-menu.png"
    exit 1
fi
echo "screenshots: wrote $OUT/editor-main.png, editor-advanced.png, editor-preset-menu.png"
