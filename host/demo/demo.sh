#!/usr/bin/env bash
# The KAVREN demo: the whole system working, in its own start order, from an installed tree.
#   1. the camera road: the demo host activates the camera extension, feeds it an animated picture
#      in landscape and portrait, pauses (the placeholder), then a processed fake camera; then a
#      GStreamer pipeline feeds it through kavrensink; kavren_view, a plain PipeWire client, saves
#      a PNG of each phase;
#   2. the microphone road: kavren_audiod serves the audio plug-in; a spoken phrase is played into
#      "KAVREN 麦克风" and recorded from it; the match, the delay and a PNG of both waveforms;
#   3. a table of what worked. Exit 0 only when every stage worked.
# Everything it started is stopped at the end, also on Ctrl-C.
#
# usage: demo.sh --prefix DIR --out DIR [--short] [--private] [--keep]
#   --prefix  the installed KAVREN tree (bin/, lib/, libexec/)
#   --out     where pictures, sounds and logs go
#   --short   a few seconds per phase (the test suite's form)
#   --private always start a private PipeWire, even when the desktop has one
#   --keep    after the stages, leave the camera (with the animated picture) and the microphone
#             running until Ctrl-C
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/pipewire.sh"

prefix= out= short=0 private=0 keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --prefix) prefix=$2; shift ;;
    --out) out=$2; shift ;;
    --short) short=1 ;;
    --private) private=1 ;;
    --keep) keep=1 ;;
    *) echo "usage: demo.sh --prefix DIR --out DIR [--short] [--private] [--keep]" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$prefix" ] && [ -n "$out" ] || { echo "usage: demo.sh --prefix DIR --out DIR [--short] [--private] [--keep]" >&2; exit 2; }
prefix=$(cd "$prefix" && pwd)
mkdir -p "$out/logs"
out=$(cd "$out" && pwd)
logs=$out/logs
work=$(mktemp -d /tmp/kavren-demo-XXXXXX)

readonly camera_name="KAVREN Demo Test Camera" mic_name="KAVREN 麦克风"
if [ $short = 1 ]; then phases=3,3,3,3; else phases=6,6,4,6; fi

# Our own programs keep their records and logs in the demo's folders, never in the user's.
export XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state
mkdir -p "$XDG_DATA_HOME" "$XDG_STATE_HOME"

host_pid= audiod_pid= gst_pid= camera_pid=
declare -A result detail

say() { printf '%s\n' "demo: $*"; }

cleanup() {
  trap - EXIT INT TERM
  [ -n "$host_pid" ] && { kill -INT "$host_pid" 2>/dev/null; wait "$host_pid" 2>/dev/null; }
  [ -n "$gst_pid" ] && { kill -INT "$gst_pid" 2>/dev/null; wait "$gst_pid" 2>/dev/null; }
  [ -n "$audiod_pid" ] && { kill "$audiod_pid" 2>/dev/null; wait "$audiod_pid" 2>/dev/null; }
  # The extension was started by the system-extension manager, detached: stop it by its program.
  pkill -TERM -f "^$prefix/libexec/kavren/extensions/.*/kavren_camera_extension" 2>/dev/null
  [ -n "$camera_pid" ] && { kill -INT "$camera_pid" 2>/dev/null; wait "$camera_pid" 2>/dev/null; }
  stop_private_pipewire
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; say "interrupted"; exit 130' INT TERM

# --- PipeWire ------------------------------------------------------------------------------
if [ $private = 0 ] && pw_answers; then
  say "using the desktop's PipeWire: the camera and the microphone appear in its applications"
else
  say "starting a private PipeWire with WirePlumber"
  start_private_pipewire "$work/pipewire" "$logs" || exit 1
  # Long graph cycles keep the sound whole on a busy machine; the desktop's setting is left alone.
  pw-metadata -n settings 0 clock.force-quantum 4096 >/dev/null 2>&1
fi

# A fake camera for the processed-camera phase: a GStreamer pipeline of its own that offers a
# video source node as a camera's (YUY2, 720p, 30 frames/s). Not PipeWire's own video test source
# inside the server: on a busy machine that one stops for good once it runs out of buffers.
camera_props="props,media.class=Video/Source,node.name=demo-test-camera,object.path=demo-test-camera0"
camera_props+=",node.description=\\\"$camera_name\\\""
gst-launch-1.0 videotestsrc is-live=true pattern=smpte horizontal-speed=4 \
  ! video/x-raw,format=YUY2,width=1280,height=720,framerate=30/1 \
  ! pipewiresink mode=provide "stream-properties=\"$camera_props\"" >"$logs/test-camera.log" 2>&1 &
camera_pid=$!
camera_listed() { pw-cli ls Node 2>/dev/null | grep -q 'node.name = "demo-test-camera"'; }
wait_for 20 camera_listed || say "the test camera did not appear (see $logs/test-camera.log)"

# --- 1. the camera road -------------------------------------------------------------------
# view_snapshot PHASE: kavren_view opens "KAVREN Camera" as any application would, watches it for
# a moment and saves a PNG; its summary line goes into the table.
view_snapshot() {
  local phase=$1 lines stats
  rm -f "$out/camera-$phase.png"
  lines=$(timeout 20 "$prefix/bin/kavren_view" --frames 45 --png "$out/camera-$phase.png" --png-after 30 \
    2>>"$logs/kavren_view.log")
  printf '%s\n' "$lines" >>"$logs/kavren_view.log"
  stats=$(printf '%s\n' "$lines" | grep '^stats ' | head -n 1)  # the first whole second
  detail[camera-$phase]=$(printf '%s\n' "$stats" | grep -o 'fps=[^ ]*\|size=[^ ]*\|latency_ms=[^ ]*' | tr '\n' ' ')
  if [ -s "$out/camera-$phase.png" ]; then result[camera-$phase]=ok; else result[camera-$phase]=FAILED; fi
}

say "the camera road: activation, landscape, portrait, placeholder, processed camera"
events=$work/events
: >"$events"
host_log=$logs/kavren_demo_host.log
# On a terminal its status line shows there; otherwise it and the tools' lines go to its log.
if [ -t 1 ]; then
  "$prefix/bin/kavren_demo_host" --camera-name "$camera_name" --phases "$phases" --events "$events" 2>>"$host_log" &
else
  "$prefix/bin/kavren_demo_host" --camera-name "$camera_name" --phases "$phases" --events "$events" >>"$host_log" 2>&1 &
fi
host_pid=$!
seen=0
while kill -0 "$host_pid" 2>/dev/null; do
  mapfile -t phases_done <"$events"
  while [ $seen -lt ${#phases_done[@]} ]; do
    view_snapshot "${phases_done[$seen]}"
    seen=$((seen + 1))
  done
  sleep 0.1
done
wait "$host_pid"
host_status=$?
host_pid=
[ -t 1 ] && echo
for phase in landscape portrait pause processed; do
  [ -n "${result[camera-$phase]:-}" ] || result[camera-$phase]=FAILED
done
if [ $host_status = 0 ]; then result[host]=ok; else result[host]="FAILED (exit $host_status)"; fi

# A GStreamer pipeline feeds the camera through kavrensink: the test bars with a ball bouncing over
# them, composed by GStreamer, as any application could send. The element reports the tool's state
# as messages, which gst-launch -m prints; Ctrl-C (SIGINT) stops it as a user would.
say "a GStreamer pipeline: gst-launch-1.0 ... ! kavrensink"
gst_plugin=$(find "$prefix" -name libgstkavren.so -path '*/gstreamer-1.0/*' | head -n 1)
gst_log=$logs/gst-launch.log
if [ -n "$gst_plugin" ]; then
  : >"$gst_log"
  GST_PLUGIN_PATH=$(dirname "$gst_plugin") GST_REGISTRY=$work/gst-registry.bin gst-launch-1.0 -m \
    compositor name=mix ! video/x-raw,width=1280,height=720 ! videoconvert ! kavrensink \
    videotestsrc is-live=true pattern=smpte ! video/x-raw,width=1280,height=720,framerate=30/1 ! mix. \
    videotestsrc is-live=true pattern=ball background-color=0x00000000 \
      ! video/x-raw,format=BGRA,width=1280,height=720,framerate=30/1 ! mix. >"$gst_log" 2>&1 &
  gst_pid=$!
  gst_connected() { grep -q 'kavren-tool, state=(int)2' "$gst_log"; }
  if wait_for 30 gst_connected; then
    sleep 1  # the camera's format follows the picture
    view_snapshot pipeline
  fi
  kill -INT "$gst_pid" 2>/dev/null
  wait "$gst_pid" 2>/dev/null
  gst_pid=
fi
[ -n "${result[camera-pipeline]:-}" ] || result[camera-pipeline]=FAILED

# --- 2. the microphone road ----------------------------------------------------------------
say "the microphone road: kavren_audiod, a spoken phrase played into $mic_name and recorded from it"
"$prefix/bin/kavren_audiod" >"$logs/kavren_audiod.log" 2>&1 &
audiod_pid=$!
mic_sink() { node_property "$mic_name" Audio/Sink node.name; }
mic_source() { node_property "$mic_name" Audio/Source node.name; }
mic_published() { [ -n "$(mic_sink)" ] && [ -n "$(mic_source)" ]; }
if wait_for 20 mic_published; then
  espeak-ng -w "$work/phrase.wav" "Hello from the KAVREN microphone. What one program plays, another records." &&
    sox -q "$work/phrase.wav" -r 48000 -c 2 -e floating-point -b 32 "$out/microphone-played.wav" pad 0.5 0.5
  rm -f "$out/microphone-recorded.wav"  # a former run's would count as recorded
  pw-record --target "$(mic_source)" --rate 48000 --channels 2 --format f32 "$out/microphone-recorded.wav" \
    2>>"$logs/pw-record.log" &
  record_pid=$!
  # Sound flows once the recording grows past its header; after the phrase, a quarter second
  # more (48000 frames of 8 bytes a second) holds the loopback's own delay.
  recorded_size() { stat -c %s "$out/microphone-recorded.wav" 2>/dev/null || echo 0; }
  recorded_past() { [ "$(recorded_size)" -gt "$1" ] || ! kill -0 $record_pid 2>/dev/null; }
  wait_for 20 recorded_past 16384
  pw-play --target "$(mic_sink)" "$out/microphone-played.wav" 2>>"$logs/pw-play.log"
  wait_for 20 recorded_past $(( $(recorded_size) + 48000 * 8 / 4 ))
  kill -INT $record_pid 2>/dev/null
  wait $record_pid 2>/dev/null
  comparison=$("$prefix/bin/kavren_wave_compare" "$out/microphone-played.wav" "$out/microphone-recorded.wav" \
    --png "$out/microphone-waveforms.png" 2>>"$logs/kavren_wave_compare.log")
  if [ $? = 0 ]; then result[microphone]=ok; else result[microphone]=FAILED; fi
  printf '%s\n' "$comparison" >"$logs/kavren_wave_compare.json"
  # The recorder starts before the player, so the phrase sits that much plus the loopback's own
  # delay into the recording.
  json_field() { printf '%s' "$comparison" | grep -o "\"$1\":[^,}]*" | cut -d: -f2; }
  detail[microphone]="$(json_field mismatched) of $(json_field compared) frames differ, correlation $(json_field correlation), phrase found $(json_field delay_ms | cut -d. -f1) ms into the recording"
else
  result[microphone]="FAILED (no $mic_name nodes)"
fi

# --- 3. the table --------------------------------------------------------------------------
echo
printf '%-22s %-8s %s\n' stage result details
failed=0
for stage in host camera-landscape camera-portrait camera-pause camera-processed camera-pipeline microphone; do
  printf '%-22s %-8s %s\n' "$stage" "${result[$stage]:-FAILED}" "${detail[$stage]:-}"
  [ "${result[$stage]:-}" = ok ] || failed=1
done
echo
say "pictures and sounds: $out (logs in $logs)"

if [ $keep = 1 ]; then
  say "the camera shows the animated picture and the microphone loops back until Ctrl-C"
  "$prefix/bin/kavren_demo_host" --phases 86400,0,0,0 >"$logs/kavren_demo_host-keep.log" 2>&1 &
  host_pid=$!
  if [ "$PW_STARTED" = 1 ]; then
    say "this PipeWire is private: give other programs XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" \
        "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS${DISPLAY:+ DISPLAY=$DISPLAY}"
    # The session is ready for a browser once the camera it will see is published.
    camera_published() { [ -n "$(node_property "KAVREN Camera" Video/Source node.name)" ]; }
    if ! wait_for 20 camera_published; then
      say "the camera did not come back for the browsers (see $logs/kavren_demo_host-keep.log)"
    elif portal_for_browsers "$work/pipewire" "$logs" >"$work/portal.txt"; then
      browser_env="env XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS DISPLAY=$DISPLAY"
      no_sandbox=
      [ "$(id -u)" = 0 ] && no_sandbox=" --no-sandbox"
      say "browsers reach the camera through the portal and the microphone through PipeWire's PulseAudio server;"
      say "start one with, then open any video-call page and pick \"KAVREN Camera\" and \"$mic_name\":"
      echo "  $browser_env chromium$no_sandbox --user-data-dir=$work/chromium --enable-features=WebRtcPipeWireCamera"
      echo "  $browser_env firefox-esr --no-remote --profile $work/firefox"
      mkdir -p "$work/firefox"
      echo 'user_pref("media.webrtc.camera.allow-pipewire", true);' >"$work/firefox/user.js"
    else
      say "browsers cannot reach this private session: it $(cat "$work/portal.txt")"
    fi
  fi
  wait $host_pid
fi
exit $failed
