#!/usr/bin/env bash
# The Debian package as a packager reads it: made with cpack from this build into a folder of its own, then read by
# lintian, pedantic tags included, which must find no error and no warning, and no binary built without the
# distribution's hardening (fortified functions, bind-now, relro, stack protector, PIE). The control file's long
# description names every program and the formats. Skipped where lintian is not installed.
# Usage: LintianClean.sh CPACK BUILD_DIR
set -euo pipefail
cpack=$1
build=$2
if ! command -v lintian >/dev/null 2>&1; then
  echo "lintian is not installed (scripts/setup --test installs it): skipped"
  exit 77
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && "$cpack" -G DEB -B "$out" >"$out/cpack.log" 2>&1) || {
  cat "$out/cpack.log"
  exit 1
}
deb=$(ls "$out"/sonabar_*.deb)
failures=0
tags=$(lintian --pedantic --display-info "$deb" 2>&1 | grep -v '^running with root' || true)
echo "lintian: ${tags:-no tags}"
if grep -qE '^[EW]: ' <<<"$tags"; then
  echo "FAILED: lintian finds errors or warnings"
  failures=$((failures + 1))
fi
if grep -q 'hardening-no-' <<<"$tags"; then
  echo "FAILED: binaries built without the hardening flags"
  failures=$((failures + 1))
fi
description=$(dpkg-deb -f "$deb" Description)
for word in sonabar-render sonabar-mci WAVE FLAC Vorbis Opus MP3; do
  if ! grep -q -- "$word" <<<"$description"; then
    echo "FAILED: the long description never names $word"
    failures=$((failures + 1))
  fi
done
contents=$(dpkg-deb -c "$deb")
for path in ./usr/share/doc/sonabar/changelog.gz ./usr/share/doc/sonabar/copyright ./usr/bin/sonabar-render; do
  if ! grep -q " $path\$" <<<"$contents"; then
    echo "FAILED: the package holds no $path"
    failures=$((failures + 1))
  fi
done
[ $failures -eq 0 ]
