#!/bin/sh
# Starts a cold private PulseAudio server in FOLDER: two null sinks ("sonabar_test" at 44100 Hz, the default, and
# "sonabar_phones" at 48000 Hz), the local socket and nothing else; no stream ever played. Usage:
# setpriv --pdeathsig KILL -- start-pulseaudio.sh FOLDER (common.sh describes the protocol).
set -u
. "$(dirname "$0")/common.sh"
command -v pulseaudio >/dev/null || fail "pulseaudio is not installed"

export PULSE_RUNTIME_PATH="$folder/run"
export PULSE_SERVER="unix:$folder/native"
# Only the null sinks and the local socket: nothing that looks for hardware, D-Bus or other machines.
cat >"$folder/server.pa" <<PA
load-module module-null-sink sink_name=$sink rate=44100 channels=2
load-module module-null-sink sink_name=$other_sink rate=48000 channels=2
load-module module-native-protocol-unix auth-anonymous=1 socket=$folder/native
set-default-sink $sink
PA
# Modules may be loaded and unloaded through the socket: a test plugs an output in and out as a USB interface is.
start pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
  -F "$folder/server.pa"
wait_for sink_ready || fail "pulseaudio did not come up with $sink as the default sink"
announce_and_wait
