# Shared by start-pulseaudio.sh and start-pipewire.sh (sourced): the private folder, the environment every server
# process and tool gets, and the start-up protocol the callers rely on.
#
# Protocol: FOLDER/log collects what the servers and this script say; FOLDER/pids lists the server processes (for
# stalling or killing them as a crash would); FOLDER/ready appears, holding the PULSE_SERVER address, once the
# server answers with the null sink "sonabar_test" as the default output and its monitor present. The script stays
# in the foreground as the servers' parent: each server gets setpriv's death signal, so all of them die with the
# script however it ends, and the script is to be started the same way by its caller. SIGTERM stops everything.
# When a start-up step does not succeed within 8 s, the script says why in FOLDER/log, stops everything and exits
# with 1 (callers give up sooner, after 10 s in all, and stop the script).

folder=$1
sink=sonabar_test
other_sink=sonabar_phones
mkdir -p "$folder/home" "$folder/run"
chmod 700 "$folder/run"
: >"$folder/pids"
exec >>"$folder/log" 2>&1 </dev/null

# Nothing of a desktop's session leaks in: own home, runtime folder, config and state, no bus, no server address.
export HOME="$folder/home"
export XDG_RUNTIME_DIR="$folder/run"
export XDG_CONFIG_HOME="$folder/home/config"
export XDG_STATE_HOME="$folder/home/state"
export PATH=/usr/bin:/bin
unset DBUS_SESSION_BUS_ADDRESS PULSE_SERVER PULSE_COOKIE PULSE_CLIENTCONFIG PIPEWIRE_REMOTE DISPLAY WAYLAND_DISPLAY

# Starts one server process in the background, killed when this script dies.
start() {
  setpriv --pdeathsig KILL -- "$@" &
  echo $! >>"$folder/pids"
}

stop_all() {
  trap - TERM INT EXIT
  # shellcheck disable=SC2046
  kill $(cat "$folder/pids") 2>/dev/null || true
  wait
}
trap 'stop_all; exit 0' TERM INT
trap 'stop_all' EXIT

# Waits up to 8 s for `$@` to succeed.
wait_for() {
  for _ in $(seq 80); do
    if "$@" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# The default output is the null sink and its monitor is there.
sink_ready() {
  [ "$(pactl get-default-sink)" = "$sink" ] && pactl list short sources | grep -q "	$sink.monitor	"
}

# Writes FOLDER/ready and stays the servers' parent until they end or the script is told to stop.
announce_and_wait() {
  echo "$PULSE_SERVER" >"$folder/ready.new"
  mv "$folder/ready.new" "$folder/ready"
  wait
}

fail() {
  echo "start: $*"
  exit 1
}
