# Sourced by the demo: use the desktop's PipeWire when one answers, otherwise start a private one
# with WirePlumber in folders of its own, and stop what was started.

PW_STARTED=0 PW_PID= PW_DBUS_PID= PW_WP_PIDFILE=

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

# start_private_pipewire ROOT LOGDIR
start_private_pipewire() {
  local root=$1 logs=$2
  mkdir -p "$root/run" "$root/config" "$root/state"
  chmod 700 "$root/run"
  export XDG_RUNTIME_DIR=$root/run XDG_CONFIG_HOME=$root/config
  unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR
  pipewire >"$logs/pipewire.log" 2>&1 &
  PW_PID=$!
  PW_STARTED=1
  wait_for 20 pw_answers || { echo "demo: the private PipeWire did not start (see $logs/pipewire.log)"; return 1; }
  # WirePlumber needs a session bus; its own PID is kept so it can be stopped before the bus.
  PW_WP_PIDFILE=$root/wireplumber.pid
  dbus-run-session -- sh -c "echo \$\$ >'$PW_WP_PIDFILE'; exec wireplumber" >"$logs/wireplumber.log" 2>&1 &
  PW_DBUS_PID=$!
  wait_for 20 session_manager_ready || { echo "demo: WirePlumber did not start (see $logs/wireplumber.log)"; return 1; }
}

stop_private_pipewire() {
  [ "$PW_STARTED" = 1 ] || return 0
  if [ -n "$PW_WP_PIDFILE" ] && [ -s "$PW_WP_PIDFILE" ]; then kill "$(cat "$PW_WP_PIDFILE")" 2>/dev/null; fi
  # dbus-run-session ends with its child and takes its bus with it.
  [ -n "$PW_DBUS_PID" ] && { wait_for 10 bash -c "! kill -0 $PW_DBUS_PID 2>/dev/null" || kill "$PW_DBUS_PID" 2>/dev/null; }
  [ -n "$PW_PID" ] && { kill "$PW_PID" 2>/dev/null; wait "$PW_PID" 2>/dev/null; }
  PW_STARTED=0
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
