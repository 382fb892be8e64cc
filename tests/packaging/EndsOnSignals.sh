#!/usr/bin/env bash
# The window ended by the session (SIGTERM at a logout, SIGHUP when its terminal closes, SIGINT for Ctrl+C) ends as
# on its Exit button: with status 0, and without leaving the empty recording it keeps open for the next take in the
# user's state folder. Usage: EndsOnSignals.sh SONABAR_PROGRAM
set -euo pipefail
program=$1
home=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_STATE_HOME=$home/state XDG_CONFIG_HOME=$home/config XDG_MUSIC_DIR=$home/music
export QT_QPA_PLATFORM=offscreen SONABAR_SOUND_CARD=virtual
spool=$XDG_STATE_HOME/sonabar

failures=0
for signal in TERM HUP INT; do
  rm -rf "$spool"
  "$program" &
  pid=$!
  # The window is up once its empty recording is there (at most 20 s on a busy machine).
  for _ in $(seq 200); do
    if [ -n "$(ls -A "$spool" 2>/dev/null)" ] || ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ -z "$(ls -A "$spool" 2>/dev/null)" ]; then
    echo "FAILED: SIG$signal: the window made no recording file to start with"
    failures=$((failures + 1))
    continue
  fi
  kill -"$signal" "$pid"
  status=
  for _ in $(seq 200); do
    if ! kill -0 "$pid" 2>/dev/null; then
      if wait "$pid"; then status=0; else status=$?; fi
      break
    fi
    sleep 0.1
  done
  if [ -z "$status" ]; then
    echo "FAILED: SIG$signal: the window had not ended 20 s later"
    kill -KILL "$pid"
    wait "$pid" || true
    failures=$((failures + 1))
  elif [ "$status" -ne 0 ]; then
    echo "FAILED: SIG$signal: the window ended with status $status, not as on Exit"
    failures=$((failures + 1))
  elif [ -n "$(ls -A "$spool")" ]; then
    echo "FAILED: SIG$signal: left behind: $(ls -A "$spool")"
    failures=$((failures + 1))
  else
    echo "ok: SIG$signal ends the window as Exit does, leaving nothing behind"
  fi
  pid=
done
[ $failures -eq 0 ]
