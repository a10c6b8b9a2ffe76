#!/bin/bash
# qtractor_gui_shot.sh PLUGIN.clap OUTDIR
#
# Runs the real Qtractor GUI (Debian qtractor 0.9.31) headless under Xvfb with a
# JACK dummy server, loads a session with PLUGIN.clap inserted on one audio track,
# opens the plug-in's window by double-clicking it in the Mixer strip (Qtractor
# then opens the plug-in's own editor if it has clap.gui, else its generic
# parameter form), and writes PNG screenshots to OUTDIR:
#   qtractor_screen.png   whole screen (main window, mixer, plug-in window)
#   qtractor_plugin.png   the plug-in window that opened (with WM frame/title)
#   qtractor_form.png     QTR_OPEN=both only: the generic form next to the editor
#   qtractor_windows.txt  window list; logs/ (Qtractor messages, stderr, session)
#   qtractor_tree.txt     the whole window tree (xwininfo -root -tree), embedded windows included
# Prints "QTR-GUI OK ..." and exits 0 on success, "QTR-GUI FAIL: ..." and 1 otherwise.
#
# Env (all optional):
#   QTR_OPEN=auto|form|both  auto: plain double-click (editor if any, else form);
#                            form: generic form even if there is an editor;
#                            both: editor, then Ctrl+double-click for the form too
#   QTR_WAIT=3               seconds to let the plug-in window draw before the shots
#   QTR_INDEX=0              plug-in index inside the .clap
#   QTR_SCREEN=1920x1080     Xvfb screen size
#   QTR_WM=1                 run openbox (title bars in the shots); 0 = no WM
#   QTR_TIMEOUT=170          hard limit in seconds for the whole run
#   QTR_KEEP=0               1 = keep the scratch folder (HOME, logs) afterwards
#   QTR_SPOTS="MIXER 198 46;MIXER 198 52;MAIN 170 179"
#                            where to double-click (window-relative), tried in order
#
# Needs root (unshare) and Debian packages qtractor jackd2 xvfb xdotool x11-utils
# openbox imagemagick gcc (missing ones are apt-get installed). Takes ~12 s.
#
# Isolation: everything runs in `unshare -m -i` with a private tmpfs on /dev/shm
# (JACK's and the plug-in's POSIX shared memory stay private), HOME/XDG_* point to a
# scratch folder under /tmp/qtractor-gui, the X display is picked free by Xvfb
# (-displayfd), and only processes started here are stopped, by PID.
set -u
BASE=/tmp/qtractor-gui
SELF=$(readlink -f "$0")

# LD_PRELOAD shim source (built once into $BASE/libnoseq.so)
noseq_source() { cat <<'NOSEQ'
/* "no ALSA sequencer" shim (LD_PRELOAD) for Qtractor where /dev/snd/seq does not
 * exist: every call that needs a sequencer handle becomes a harmless no-op.
 * Header-free (opaque types) so no libasound2-dev is needed. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <unistd.h>
typedef struct _snd_seq snd_seq_t;
typedef struct snd_seq_event snd_seq_event_t;
typedef struct _snd_seq_client_info snd_seq_client_info_t;
typedef struct _snd_seq_port_info snd_seq_port_info_t;
typedef struct _snd_seq_queue_status snd_seq_queue_status_t;
typedef struct _snd_seq_queue_tempo snd_seq_queue_tempo_t;
typedef struct _snd_seq_queue_timer snd_seq_queue_timer_t;
typedef struct _snd_seq_query_subscribe snd_seq_query_subscribe_t;
typedef struct _snd_seq_remove_events snd_seq_remove_events_t;
typedef struct _snd_seq_port_subscribe snd_seq_port_subscribe_t;
static int g_fake[64];
static int g_pipe[2] = { -1, -1 };
static int g_next_port = 0;
int snd_seq_open(snd_seq_t **seq, const char *n, int s, int m)
{ (void)n; (void)s; (void)m; if (g_pipe[0] < 0 && pipe(g_pipe) != 0) return -errno;
  *seq = (snd_seq_t *)g_fake; return 0; }
int snd_seq_close(snd_seq_t *s) { (void)s; return 0; }
int snd_seq_client_id(snd_seq_t *s) { (void)s; return 128; }
int snd_seq_set_client_name(snd_seq_t *s, const char *n) { (void)s; (void)n; return 0; }
int snd_seq_alloc_queue(snd_seq_t *s) { (void)s; return 0; }
int snd_seq_free_queue(snd_seq_t *s, int q) { (void)s; (void)q; return 0; }
int snd_seq_control_queue(snd_seq_t *s, int q, int t, int v, snd_seq_event_t *e)
{ (void)s; (void)q; (void)t; (void)v; (void)e; return 0; }
int snd_seq_create_simple_port(snd_seq_t *s, const char *n, unsigned int c, unsigned int t)
{ (void)s; (void)n; (void)c; (void)t; return g_next_port++; }
int snd_seq_delete_simple_port(snd_seq_t *s, int p) { (void)s; (void)p; return 0; }
int snd_seq_drain_output(snd_seq_t *s) { (void)s; return 0; }
int snd_seq_drop_input(snd_seq_t *s) { (void)s; return 0; }
int snd_seq_drop_output(snd_seq_t *s) { (void)s; return 0; }
int snd_seq_event_input(snd_seq_t *s, snd_seq_event_t **e) { (void)s; *e = 0; return -EAGAIN; }
int snd_seq_event_input_pending(snd_seq_t *s, int f) { (void)s; (void)f; return 0; }
int snd_seq_event_output(snd_seq_t *s, snd_seq_event_t *e) { (void)s; (void)e; return 0; }
int snd_seq_event_output_direct(snd_seq_t *s, snd_seq_event_t *e) { (void)s; (void)e; return 0; }
int snd_seq_get_any_client_info(snd_seq_t *s, int c, snd_seq_client_info_t *i) { (void)s; (void)c; (void)i; return -ENOENT; }
int snd_seq_get_any_port_info(snd_seq_t *s, int c, int p, snd_seq_port_info_t *i) { (void)s; (void)c; (void)p; (void)i; return -ENOENT; }
int snd_seq_get_port_info(snd_seq_t *s, int p, snd_seq_port_info_t *i) { (void)s; (void)p; (void)i; return 0; }
int snd_seq_set_port_info(snd_seq_t *s, int p, snd_seq_port_info_t *i) { (void)s; (void)p; (void)i; return 0; }
int snd_seq_get_queue_status(snd_seq_t *s, int q, snd_seq_queue_status_t *t) { (void)s; (void)q; (void)t; return 0; }
int snd_seq_get_queue_tempo(snd_seq_t *s, int q, snd_seq_queue_tempo_t *t) { (void)s; (void)q; (void)t; return 0; }
int snd_seq_set_queue_tempo(snd_seq_t *s, int q, snd_seq_queue_tempo_t *t) { (void)s; (void)q; (void)t; return 0; }
int snd_seq_set_queue_timer(snd_seq_t *s, int q, snd_seq_queue_timer_t *t) { (void)s; (void)q; (void)t; return 0; }
int snd_seq_poll_descriptors_count(snd_seq_t *s, short ev) { (void)s; (void)ev; return 1; }
int snd_seq_poll_descriptors(snd_seq_t *s, struct pollfd *p, unsigned int space, short ev)
{ (void)s; if (space < 1) return 0; p[0].fd = g_pipe[0]; p[0].events = ev; p[0].revents = 0; return 1; }
int snd_seq_query_next_client(snd_seq_t *s, snd_seq_client_info_t *i) { (void)s; (void)i; return -ENOENT; }
int snd_seq_query_next_port(snd_seq_t *s, snd_seq_port_info_t *i) { (void)s; (void)i; return -ENOENT; }
int snd_seq_query_port_subscribers(snd_seq_t *s, snd_seq_query_subscribe_t *q) { (void)s; (void)q; return -ENOENT; }
int snd_seq_remove_events(snd_seq_t *s, snd_seq_remove_events_t *r) { (void)s; (void)r; return 0; }
int snd_seq_subscribe_port(snd_seq_t *s, snd_seq_port_subscribe_t *p) { (void)s; (void)p; return 0; }
int snd_seq_unsubscribe_port(snd_seq_t *s, snd_seq_port_subscribe_t *p) { (void)s; (void)p; return 0; }
NOSEQ
}

# ---------------------------------------------------------------- outer part
if [ -z "${QTR_GUI_INNER:-}" ]; then
  [ $# -eq 2 ] || { echo "usage: $0 PLUGIN.clap OUTDIR" >&2; exit 2; }
  PLUGIN=$(readlink -f "$1"); OUTDIR=$2
  [ -f "$PLUGIN" ] || { echo "QTR-GUI FAIL: no such file $1"; exit 1; }
  mkdir -p "$OUTDIR" "$BASE" || exit 1
  OUTDIR=$(readlink -f "$OUTDIR")
  # tools (Debian packages); installed only if missing
  miss=()
  for t in Xvfb:xvfb jackd:jackd2 qtractor:qtractor xdotool:xdotool xwininfo:x11-utils \
           openbox:openbox gcc:gcc; do
    command -v "${t%%:*}" >/dev/null 2>&1 || miss+=("${t#*:}")
  done
  [ -x /usr/bin/import ] && [ -x /usr/bin/convert ] || miss+=(imagemagick)
  if [ ${#miss[@]} -gt 0 ]; then
    echo "installing: ${miss[*]}"
    export DEBIAN_FRONTEND=noninteractive
    timeout 300 apt-get install -y -qq "${miss[@]}" >/dev/null 2>&1 ||
      { timeout 300 apt-get update -qq >/dev/null 2>&1
        timeout 300 apt-get install -y -qq "${miss[@]}" >/dev/null 2>&1; } ||
      { echo "QTR-GUI FAIL: could not install ${miss[*]}"; exit 1; }
  fi
  # LD_PRELOAD shim: ALSA sequencer calls become no-ops (no /dev/snd/seq here)
  SHIM=$BASE/libnoseq.so
  if [ ! -s "$SHIM" ]; then
    noseq_source > "$BASE/noseq.c"
    timeout 60 gcc -shared -fPIC -O2 -o "$SHIM" "$BASE/noseq.c" ||
      { echo "QTR-GUI FAIL: could not build $SHIM"; exit 1; }
  fi
  T0=$(date +%s.%N)
  timeout -k 10 "${QTR_TIMEOUT:-170}" unshare -m -i sh -c \
    'mount -t tmpfs -o mode=1777 none /dev/shm && QTR_GUI_INNER=1 exec bash "$0" "$@"' \
    "$SELF" "$PLUGIN" "$OUTDIR" "$SHIM"
  rc=$?
  [ $rc -eq 124 ] && echo "QTR-GUI FAIL: timed out after ${QTR_TIMEOUT:-170} s"
  awk -v a="$(date +%s.%N)" -v b="$T0" -v rc=$rc 'BEGIN{printf "total %.1f s (rc %d)\n", a-b, rc}'
  exit $rc
fi

# ---------------------------------------------------------------- inner part
# (runs inside the private mount+IPC namespace with its own /dev/shm)
PLUGIN=$1 OUTDIR=$2 SHIM=$3
OPEN=${QTR_OPEN:-auto} WAIT=${QTR_WAIT:-3} IDX=${QTR_INDEX:-0}
SCREEN=${QTR_SCREEN:-1920x1080}
WORK=$(mktemp -d "$BASE/work.XXXXXX") || exit 1
LOGS=$OUTDIR/logs; mkdir -p "$LOGS"
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/.config XDG_CACHE_HOME=$WORK/home/.cache \
       XDG_DATA_HOME=$WORK/home/.local/share XDG_RUNTIME_DIR=$WORK/run \
       JACK_DEFAULT_SERVER=qtrgui NO_AT_BRIDGE=1 QT_QPA_PLATFORM=xcb
unset SESSION_MANAGER DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME/.clap" "$XDG_CONFIG_HOME/rncbc.org" "$XDG_RUNTIME_DIR" "$WORK/session"
chmod 700 "$XDG_RUNTIME_DIR"
cd "$WORK" || exit 1

T0=$(date +%s.%N)
ts() { awk -v a="$(date +%s.%N)" -v b="$T0" 'BEGIN{printf "[%5.1fs]", a-b}'; }
log() { echo "$(ts) $*"; }
PIDS=() QPID=
cleanup() {   # stop only what we started, newest first, by PID
  for (( k=${#PIDS[@]}-1; k>=0; k-- )); do
    p=${PIDS[$k]}; kill -TERM "$p" 2>/dev/null
    for i in $(seq 1 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null
  done
  PIDS=()
  cp -f "$WORK"/*.log "$WORK/session/"*.qtr "$LOGS/" 2>/dev/null
  [ "${QTR_KEEP:-0}" = 1 ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'log "signal: stopping"; exit 1' INT TERM HUP
fail() { log "QTR-GUI FAIL: $*"; [ -n "${DISPLAY:-}" ] && shot root "$OUTDIR/qtractor_fail.png"; exit 1; }
shot() {   # shot WINDOW|root FILE [-frame]
  timeout 20 /usr/bin/import -display "$DISPLAY" -window "$1" ${3:-} "$2" 2>>"$WORK/import.log"
}
wins() { timeout 5 xdotool search --onlyvisible --name "$1" 2>/dev/null; }
wname() { timeout 5 xdotool getwindowname "$1" 2>/dev/null; }
absgeom() {   # absolute client geometry: X Y W H
  timeout 5 xwininfo -id "$1" 2>/dev/null | awk '/Absolute upper-left X/{x=$NF}
    /Absolute upper-left Y/{y=$NF} /^  Width/{w=$NF} /^  Height/{h=$NF} END{print x,y,w,h}'
}

# 1. plug-in copy in the scratch HOME, and Qtractor's own scanner
PNAME=$(basename "$PLUGIN")
cp "$PLUGIN" "$HOME/.clap/$PNAME"; PLUG=$HOME/.clap/$PNAME
SCAN=$(echo "CLAP:$PLUG" | timeout 30 /usr/lib/x86_64-linux-gnu/qtractor/qtractor_plugin_scan 2>"$WORK/scan_stderr.log")
echo "$SCAN" > "$WORK/scan.log"
LINE=$(echo "$SCAN" | awk -F'|' -v i="$IDX" '$1=="CLAP" && $8==i' | head -1)
[ -n "$LINE" ] || fail "qtractor_plugin_scan found no plug-in at index $IDX in $PLUG"
NAME=$(echo "$LINE" | cut -d'|' -f2); FLAGS=$(echo "$LINE" | cut -d'|' -f6)
HASGUI=0; case ",$FLAGS," in *,GUI,*) HASGUI=1;; esac
log "scan: $LINE  (editor: $([ $HASGUI = 1 ] && echo yes || echo 'no -> generic form'))"

# 2. Xvfb on a free display (Xvfb picks it and reports it on fd 3)
: > "$WORK/display"
Xvfb -displayfd 3 -screen 0 "${SCREEN}x24" -nolisten tcp 3>"$WORK/display" \
  >"$WORK/xvfb.log" 2>&1 & PIDS+=($!)
for i in $(seq 1 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || fail "Xvfb did not start"
export DISPLAY=:$(head -1 "$WORK/display")
log "Xvfb up on $DISPLAY ($SCREEN)"
if [ "${QTR_WM:-1}" = 1 ]; then
  openbox >"$WORK/openbox.log" 2>&1 & PIDS+=($!)
  sleep 0.5
fi

# 3. JACK dummy server (its shm lives in our private /dev/shm)
jackd -r -n "$JACK_DEFAULT_SERVER" -t 5000 -d dummy -r 48000 -p 1024 >"$WORK/jackd.log" 2>&1 & PIDS+=($!)
for i in $(seq 1 100); do timeout 5 jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
timeout 5 jack_lsp >/dev/null 2>&1 || fail "jackd did not start"
log "jackd (dummy) up"

# 4. Qtractor settings and session: one audio track with the plug-in
read SW SH <<<"${SCREEN/x/ }"
PX=1110 PY=40            # where Qtractor puts the plug-in window (form-pos/editor-pos)
OPENEDITOR=true; [ "$OPEN" = form ] && OPENEDITOR=false
cat > "$XDG_CONFIG_HOME/rncbc.org/Qtractor.conf" <<EOF
[Options]
Display\\StdoutCapture=false
Display\\ConfirmRemove=false
Logging\\MessagesLog=true
Logging\\MessagesLogPath=$WORK/messages.log

[AutoSave]
Enabled=false

[Plugins]
OpenEditor=$OPENEDITOR
ClapPaths=$HOME/.clap

[Geometry]
qtractorMixer\\visible=true
EOF
SESSION=$WORK/session/pelmor_gui.qtr
xmlesc() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g'; }
cat > "$SESSION" <<EOF
<!DOCTYPE qtractorSession>
<session version="0.9.31" name="pelmor_gui">
 <properties>
  <directory>$(echo "$WORK/session" | xmlesc)</directory>
  <sample-rate>48000</sample-rate>
  <tempo>120</tempo>
  <ticks-per-beat>960</ticks-per-beat>
  <beats-per-bar>4</beats-per-bar>
 </properties>
 <tracks>
  <track name="Audio" type="audio">
   <properties>
    <input-bus>Master</input-bus>
    <output-bus>Master</output-bus>
   </properties>
   <state>
    <mute>0</mute><solo>0</solo><record>0</record><monitor>0</monitor>
    <gain>1</gain><panning>0</panning>
   </state>
   <plugins>
    <plugin type="CLAP">
     <filename>$(echo "$PLUG" | xmlesc)</filename>
     <index>$IDX</index>
     <activated>1</activated>
     <editor-pos>$PX,$PY</editor-pos>
     <form-pos>$PX,$PY</form-pos>
    </plugin>
   </plugins>
  </track>
 </tracks>
</session>
EOF

# 5. Qtractor itself (ALSA sequencer shim preloaded)
LD_PRELOAD=$SHIM qtractor "$SESSION" >"$WORK/qtractor.log" 2>&1 & QPID=$!; PIDS+=($QPID)
MAIN= MIXER=
for i in $(seq 1 300); do
  kill -0 $QPID 2>/dev/null || fail "qtractor exited (see logs/qtractor.log)"
  [ -z "$MAIN" ] && MAIN=$(timeout 5 xdotool search --all --onlyvisible --pid $QPID --name 'pelmor_gui' 2>/dev/null | head -1)
  [ -z "$MIXER" ] && MIXER=$(timeout 5 xdotool search --all --onlyvisible --pid $QPID --name '^Mixer' 2>/dev/null | head -1)
  [ -n "$MAIN" ] && [ -n "$MIXER" ] && grep -q 'Open session:' "$WORK/messages.log" 2>/dev/null && break
  sleep 0.1
done
[ -n "$MAIN" ] && [ -n "$MIXER" ] || fail "Qtractor main window/mixer did not appear"
sleep 1   # let the session settle (warning dialogs would show up now)
log "qtractor up (pid $QPID)"
if grep -iE 'not found|error|fail' "$WORK/messages.log"; then fail "Qtractor reported a problem loading the session"; fi
for w in $(timeout 5 xdotool search --all --onlyvisible --pid $QPID --name '^(Warning|Error|Information)' 2>/dev/null); do
  shot root "$OUTDIR/qtractor_dialog.png"; fail "Qtractor dialog: $(wname $w)"
done

# tidy layout: main window top-left, mixer under it, plug-in window top-right
read FL FR FT FB <<<"$(timeout 5 xprop -id $MIXER _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= *//p' | tr -d ,)"
FL=${FL:-0} FR=${FR:-0} FT=${FT:-0} FB=${FB:-0}          # WM frame (0 without a WM)
MY=$(( FT + 600 + FB + FT + 4 ))
timeout 5 xdotool windowsize $MAIN 1080 600 windowmove $MAIN $FL $FT 2>/dev/null
timeout 5 xdotool windowsize $MIXER 1080 $(( SH - MY - FB - 2 )) windowmove $MIXER $FL $MY 2>/dev/null
sleep 0.7

# 6. open the plug-in window: double-click the plug-in in the mixer strip
qwins() { timeout 5 xdotool search --all --onlyvisible --pid $QPID --name . 2>/dev/null; }
BEFORE=" $(wins "^$NAME" | tr '\n' ' ') "
newwin() {   # newest visible window named "NAME..." not in BEFORE
  for w in $(wins "^$NAME"); do case "$BEFORE" in *" $w "*) ;; *) echo $w;; esac; done | tail -1
}
dblclick() {  # dblclick WINDOW X Y [modifier]: relative to the window's client area
  timeout 5 xdotool windowraise "$1" 2>/dev/null; sleep 0.3
  [ -n "${4:-}" ] && timeout 5 xdotool keydown "$4"
  timeout 5 xdotool mousemove --window "$1" "$2" "$3" sleep 0.2 click --repeat 2 --delay 90 1
  [ -n "${4:-}" ] && timeout 5 xdotool keyup "$4"
}
waitnew() { for i in $(seq 1 ${1:-50}); do W=$(newwin); [ -n "$W" ] && return 0; sleep 0.2; done; return 1; }
# Where the plug-in's entry is (fresh settings, this session): in the Mixer, the
# track strip comes after the Inputs dock (2 strips) and its plug-in list is just
# under the strip's name; fallback: the plug-in list in the main window's track
# list (Bus column). Both are relative to the windows' client areas.
SPOTS=${QTR_SPOTS:-"MIXER 198 46;MIXER 198 52;MAIN 170 179"}
W= SPOT=
IFS=';' read -ra SPOTLIST <<<"$SPOTS"
for spot in "${SPOTLIST[@]}"; do
  set -- $spot; win=$MIXER; [ "$1" = MAIN ] && win=$MAIN
  QBEFORE=" $(qwins | tr '\n' ' ') "
  dblclick $win "$2" "$3"
  waitnew 25 && { SPOT="$win $2 $3"; break; }
  # a miss may have opened some other Qtractor dialog: close it
  for d in $(qwins); do case "$QBEFORE" in *" $d "*) ;; *)
    log "closing unexpected window '$(wname $d)'"
    timeout 5 xdotool windowactivate --sync $d key Escape 2>/dev/null;; esac
  done
  log "no plug-in window after double-click at $spot; trying next spot"
done
[ -n "$W" ] || fail "plug-in window did not open"
PW=$W
log "plug-in window opened by double-click at '$SPOT': $PW '$(wname $PW)'" \
    "$(absgeom $PW | awk '{print $3"x"$4" at "$1","$2}')"

# keep the plug-in window fully on screen (an editor may be large)
read X Y WW WH <<<"$(absgeom $PW)"
if [ -n "$WW" ] && [ $((X + WW)) -gt "$SW" -o $((Y + WH)) -gt "$SH" ]; then
  NX=$(( SW - WW - 4 )); [ $NX -lt 0 ] && NX=0
  NY=$(( SH - WH - 4 )); [ $NY -gt $PY ] && NY=$PY; [ $NY -lt 0 ] && NY=0
  timeout 5 xdotool windowmove $PW $NX $NY 2>/dev/null; sleep 0.3
  read X Y WW WH <<<"$(absgeom $PW)"
fi

FW=
if [ "$OPEN" = both ] && [ "$HASGUI" = 1 ]; then   # generic form too (Ctrl inverts OpenEditor)
  BEFORE="$BEFORE $PW "
  dblclick $SPOT ctrl
  if waitnew 25; then
    FW=$W; log "generic form opened: $FW"
    # put it under the editor if there is room, else to the editor's left
    read FX FY FWW FWH <<<"$(absgeom $FW)"
    if [ $(( Y + WH + FB + FT + 8 + FWH )) -le "$SH" ]; then
      timeout 5 xdotool windowmove $FW $X $(( Y + WH + FB + FT + 8 )) 2>/dev/null
    else
      NX=$(( X - FWW - FL - FR - 8 )); [ $NX -lt 0 ] && NX=0
      timeout 5 xdotool windowmove $FW $NX $Y 2>/dev/null
    fi
  else
    log "WARN: generic form did not open"
  fi
fi
sleep "$WAIT"

# 7. screenshots (each window raised just before its own capture; the editor last)
kill -0 $QPID 2>/dev/null || fail "qtractor died after opening the plug-in window"
if [ -n "$FW" ]; then
  timeout 5 xdotool windowraise $FW 2>/dev/null; sleep 0.5
  shot $FW "$OUTDIR/qtractor_form.png" -frame || shot $FW "$OUTDIR/qtractor_form.png"
fi
timeout 5 xdotool windowraise $PW 2>/dev/null; sleep 0.5
shot $PW "$OUTDIR/qtractor_plugin.png" -frame || shot $PW "$OUTDIR/qtractor_plugin.png" ||
  fail "plug-in window capture failed"
shot root "$OUTDIR/qtractor_screen.png" || fail "screen capture failed"
for w in $(timeout 5 xdotool search --onlyvisible --name . 2>/dev/null); do
  echo "$w $(absgeom $w) $(wname $w)"
done > "$OUTDIR/qtractor_windows.txt"
timeout 5 xwininfo -root -tree > "$OUTDIR/qtractor_tree.txt" 2>&1
for f in "$OUTDIR"/qtractor_screen.png "$OUTDIR"/qtractor_plugin.png ${FW:+"$OUTDIR/qtractor_form.png"}; do
  sd=$(timeout 20 /usr/bin/convert "$f" -format '%[fx:standard_deviation]' info: 2>/dev/null)
  log "shot $f $(timeout 10 /usr/bin/identify -format '%wx%h' "$f" 2>/dev/null) (stddev ${sd:-?})"
  awk -v s="${sd:-0}" 'BEGIN{exit !(s < 0.01)}' && log "WARN: $f looks blank"
done

# 8. quit Qtractor cleanly (SIGTERM = File/Quit), then stop JACK, WM, Xvfb
kill -TERM $QPID
for i in $(seq 1 100); do kill -0 $QPID 2>/dev/null || break; sleep 0.1; done
if kill -0 $QPID 2>/dev/null; then
  shot root "$OUTDIR/qtractor_quit_stuck.png"
  log "WARN: qtractor did not quit within 10 s (a dialog?); killing it"
else
  wait $QPID; log "qtractor quit (exit $?)"
fi
cleanup; trap - EXIT
echo "QTR-GUI OK $OUTDIR/qtractor_screen.png $OUTDIR/qtractor_plugin.png"
exit 0
