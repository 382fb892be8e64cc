#!/usr/bin/env bash
# scripts/setup on a machine that runs JACK 2 or PipeWire's JACK server must keep it: it asks apt (a simulation
# only) on a copy of this machine's package database into which the JACK server was put, the way apt itself would
# install it. Usage: SetupWithJack.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
admin=$(mktemp -d)
trap 'rm -rf "$admin"' EXIT

if ! apt-cache show --no-all-versions jackd2 pipewire-jack libjack-jackd2-dev >/dev/null 2>&1; then
  echo "apt knows no JACK 2 packages here (no package lists): skipped"
  exit 77
fi

# Applies what apt would do for "apt-get ARGS..." to the copy of the package database: the packages it would remove
# leave it, those it would install come in.
apply_plan() {
  local plan
  plan=$(APT_CONFIG=$admin/apt.conf apt-get -s --no-install-recommends "$@")
  awk -v RS= -v ORS='\n\n' -v gone=" $(sed -n 's/^Remv \([^ ]*\).*/\1/p' <<<"$plan" | paste -sd' ') " '
    { split($0, lines, "\n"); name = substr(lines[1], 10) } index(gone, " " name " ") == 0' \
    "$admin/status" >"$admin/status.new"
  mv "$admin/status.new" "$admin/status"
  local added
  added=$(sed -n 's/^Inst \([^ ]*\).*/\1/p' <<<"$plan")
  if [ -n "$added" ]; then
    # shellcheck disable=SC2086 # one name a word
    apt-cache show --no-all-versions $added | grep -vE '^(Filename|Size|MD5sum|SHA256|Description-md5):' |
      sed '/^Package: /a Status: install ok installed' >>"$admin/status"
  fi
}

# Makes the copy: this machine without any JACK (and what needs one), then with the named server installed.
fake_machine() {
  rm -rf "${admin:?}"/*
  mkdir -p "$admin/info" "$admin/updates"
  : >"$admin/available"
  cp /var/lib/dpkg/status "$admin/status"
  printf 'Dir::State::status "%s/status";\n' "$admin" >"$admin/apt.conf"
  local jacks=() p
  for p in libjack0 libjack-jackd2-0 pipewire-jack; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then jacks+=("$p"); fi
  done
  if [ ${#jacks[@]} -gt 0 ]; then apply_plan remove "${jacks[@]}"; fi
  apply_plan install "$1"
}

failures=0
check() {
  local what=$1 ok=$2
  if [ "$ok" = 1 ]; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}

for server in jackd2 pipewire-jack; do
  fake_machine "$server"
  export DPKG_ADMINDIR=$admin APT_CONFIG=$admin/apt.conf
  dpkg-query -W -f='${Status}' "$server" | grep -q 'install ok installed' || {
    echo "the copy of the package database did not take $server"
    exit 1
  }
  # The machine is one where the fault shows: apt's own choice for libfluidsynth-dev takes JACK 1.
  naive=$(apt-get -s install --no-install-recommends libfluidsynth-dev)
  if [ "$server" = jackd2 ]; then
    check "on a machine with $server, apt alone would remove it for libfluidsynth-dev" \
      "$(grep -q '^Remv jackd2 ' <<<"$naive" && echo 1 || echo 0)"
  fi
  modes=("")
  # The test packages too (fluidsynth, timidity) come with any JACK: checked once.
  if [ "$server" = jackd2 ]; then modes+=(--test); fi
  for mode in "${modes[@]}"; do
    if out=$("$source_dir/scripts/setup" $mode --dry-run 2>&1); then status=0; else status=$?; fi
    echo "$server, setup $mode --dry-run: $out"
    check "with $server, setup $mode installs without removing anything" "$([ $status -eq 0 ] && echo 1 || echo 0)"
    check "with $server, setup $mode installs the JACK 2 headers" \
      "$(grep -q 'libjack-jackd2-dev' <<<"$out" && echo 1 || echo 0)"
  done
  unset DPKG_ADMINDIR APT_CONFIG
done
[ $failures -eq 0 ]
