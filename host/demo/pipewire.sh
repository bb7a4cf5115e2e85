# Sourced by the demo: use the desktop's PipeWire when one answers, otherwise start a private one
# with WirePlumber in folders of its own, and stop what was started.

PW_STARTED=0 PW_PIDS=() PW_DBUS_PID= PW_DISPLAY_PID=

pw_answers() { timeout 5 pw-cli info 0 >/dev/null 2>&1; }

# wait_for SECONDS COMMAND...: polls COMMAND every 50 ms until it succeeds or the time is up.
wait_for() {
  local limit=$(( $1 * 20 )) i=0
  shift
  until "$@"; do
    i=$(( i + 1 ))
    [ $i -ge $limit ] && return 1
    sleep 0.05
  done
}

session_manager_ready() { pw-cli ls Metadata 2>/dev/null | grep -q 'metadata.name = "default"'; }

# start_private_pipewire ROOT LOGDIR: a session bus of its own, PipeWire, WirePlumber and (when
# installed) PipeWire's PulseAudio server, all on that bus, so that the camera portal can join them
# later (portal_for_browsers).
start_private_pipewire() {
  local root=$1 logs=$2
  mkdir -p "$root/run" "$root/config" "$root/state"
  chmod 700 "$root/run"
  export XDG_RUNTIME_DIR=$root/run XDG_CONFIG_HOME=$root/config
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$root/run/bus
  unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PULSE_SERVER
  PW_STARTED=1
  dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" >"$logs/dbus.log" 2>&1 &
  PW_DBUS_PID=$!
  wait_for 20 test -S "$root/run/bus" || { echo "demo: no session bus (see $logs/dbus.log)"; return 1; }
  pipewire >"$logs/pipewire.log" 2>&1 &
  PW_PIDS+=($!)
  wait_for 20 pw_answers || { echo "demo: the private PipeWire did not start (see $logs/pipewire.log)"; return 1; }
  wireplumber >"$logs/wireplumber.log" 2>&1 &
  PW_PIDS+=($!)
  if command -v pipewire-pulse >/dev/null; then
    pipewire-pulse >"$logs/pipewire-pulse.log" 2>&1 &
    PW_PIDS+=($!)
  fi
  wait_for 20 session_manager_ready || { echo "demo: WirePlumber did not start (see $logs/wireplumber.log)"; return 1; }
}

# Stops what start_private_pipewire and portal_for_browsers started, the session bus last (the
# services it started for the portal end with it).
stop_private_pipewire() {
  [ "$PW_STARTED" = 1 ] || return 0
  local i
  for (( i = ${#PW_PIDS[@]} - 1; i >= 0; i-- )); do kill "${PW_PIDS[$i]}" 2>/dev/null; wait "${PW_PIDS[$i]}" 2>/dev/null; done
  [ -n "$PW_DISPLAY_PID" ] && { kill "$PW_DISPLAY_PID" 2>/dev/null; wait "$PW_DISPLAY_PID" 2>/dev/null; }
  [ -n "$PW_DBUS_PID" ] && { kill "$PW_DBUS_PID" 2>/dev/null; wait "$PW_DBUS_PID" 2>/dev/null; }
  PW_PIDS=() PW_STARTED=0
}

# portal_for_browsers ROOT LOGDIR: makes the private session one a browser can use: the camera
# portal (started by the bus on the browser's first request, after the camera is published, which
# it must see when it starts) needs a display for its GTK back end, and the permission to use the
# camera stored beforehand, since no one answers its dialog. Prints what is missing, if anything.
portal_for_browsers() {
  local root=$1 logs=$2
  [ -x /usr/libexec/xdg-desktop-portal ] && [ -x /usr/libexec/xdg-desktop-portal-gtk ] ||
    { echo "needs the camera portal: apt-get install xdg-desktop-portal xdg-desktop-portal-gtk"; return 1; }
  if [ -z "${DISPLAY:-}" ]; then
    command -v Xvfb >/dev/null || { echo "needs a display for the portal: run it on a desktop, or apt-get install xvfb"; return 1; }
    Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp 5>"$root/display" 2>"$logs/xvfb.log" &
    PW_DISPLAY_PID=$!
    wait_for 20 test -s "$root/display" || { echo "Xvfb did not start (see $logs/xvfb.log)"; return 1; }
    export DISPLAY=:$(cat "$root/display")
  fi
  dbus-update-activation-environment DISPLAY XDG_RUNTIME_DIR >/dev/null 2>&1
  dbus-send --session --print-reply --dest=org.freedesktop.impl.portal.PermissionStore \
    /org/freedesktop/impl/portal/PermissionStore org.freedesktop.impl.portal.PermissionStore.SetPermission \
    string:devices boolean:true string:camera string: array:string:yes >/dev/null 2>&1 ||
    { echo "could not store the camera permission in the portal's permission store"; return 1; }
}

# node_property DESCRIPTION MEDIA_CLASS KEY: the KEY of the first node with that description and
# class, from the registry's global properties.
node_property() {
  pw-cli ls Node 2>/dev/null | awk -v desc="$1" -v class="$2" -v key="$3" '
    function flush() { if (props["node.description"] == desc && props["media.class"] == class && !done) { print props[key]; done = 1 } delete props }
    /^[[:space:]]*id [0-9]+, type/ { flush(); next }
    { line = $0; sub(/^[[:space:]]+/, "", line); eq = index(line, " = ");
      if (eq > 0) { k = substr(line, 1, eq - 1); v = substr(line, eq + 3); gsub(/^"|"$/, "", v); props[k] = v } }
    END { flush() }'
}
