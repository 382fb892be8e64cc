#!/bin/sh
# Starts a cold private PipeWire server in FOLDER: a session bus of its own (dbus-daemon), pipewire, wireplumber
# and pipewire-pulse, with two null sinks made through the PulseAudio protocol ("sonabar_test" at 44100 Hz, the
# default, and "sonabar_phones" at 48000 Hz); no stream ever played. WirePlumber watches no hardware (no ALSA,
# Bluetooth or camera monitors), so a machine's real devices stay untouched. Usage:
# setpriv --pdeathsig KILL -- start-pipewire.sh FOLDER (common.sh describes the protocol).
set -u
. "$(dirname "$0")/common.sh"
for program in dbus-daemon pipewire wireplumber pipewire-pulse; do
  command -v $program >/dev/null || fail "$program is not installed"
done

export PIPEWIRE_RUNTIME_DIR="$folder/run"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$folder/run/bus"
export PULSE_SERVER="unix:$folder/run/pulse/native"
mkdir -p "$XDG_CONFIG_HOME/wireplumber/main.lua.d" "$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d"
cat >"$XDG_CONFIG_HOME/wireplumber/main.lua.d/51-sonabar-no-hardware.lua" <<LUA
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
LUA
echo "bluez_monitor.enabled = false" >"$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d/51-sonabar-no-hardware.lua"

start dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS"
wait_for test -S "$folder/run/bus" || fail "the session bus did not come up"
start pipewire
wait_for test -S "$folder/run/pipewire-0" || fail "pipewire did not come up"
start wireplumber
start pipewire-pulse
wait_for pactl info || fail "pipewire-pulse did not come up"
pactl load-module module-null-sink sink_name=$sink rate=44100 channels=2 >/dev/null &&
  pactl load-module module-null-sink sink_name=$other_sink rate=48000 channels=2 >/dev/null ||
  fail "cannot make the null sinks"
# WirePlumber picks the default output; it may still be settling, so the choice is repeated until it holds.
set_default() {
  pactl set-default-sink $sink && sink_ready
}
wait_for set_default || fail "$sink did not become the default sink"
announce_and_wait
