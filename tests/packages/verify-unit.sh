#!/usr/bin/env bash
# Checks dovetel-server.service as an install lays it down: the server
# component installed into a scratch prefix (so that the unit's ExecStart
# names a program that is there and man finds its page), then
#   systemd-analyze verify        must print nothing: systemd only warns,
#                                 with status 0, of an unknown or misspelt
#                                 setting, which it then ignores;
#   systemd-analyze security      the sandbox keeps the exposure at 1.2 at
#                                 most: losing almost any of its settings
#                                 raises it.
# Neither needs a running systemd. Exits 77 (skipped) without systemd-analyze.
#   verify-unit.sh CMAKE BUILD_DIR WORK_DIR
set -euo pipefail
cmake=$1 build=$2 work=$3

if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze is missing (Debian package systemd)"
  exit 77
fi
rm -rf "$work"
"$cmake" --install "$build" --component server --prefix "$work/prefix" >/dev/null
unit=$work/prefix/lib/systemd/system/dovetel-server.service
if ! grep -q "^ExecStart=$work/prefix/bin/dovetel-server --state /var/lib/dovetel-server " "$unit"; then
  echo "the installed unit does not start the installed program:" >&2
  cat "$unit" >&2
  exit 1
fi

# The unit's Documentation= names the installed manual page, which man must
# find; without man, verify cannot look.
man_check=(--man=yes)
command -v man >/dev/null || man_check=(--man=no)
status=0
report=$(MANPATH=$work/prefix/share/man systemd-analyze verify "${man_check[@]}" "$unit" 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$report" ]; then
  echo "systemd-analyze verify (status $status):" >&2
  printf '%s\n' "$report" >&2
  exit 1
fi

status=0
report=$(systemd-analyze security --offline=yes --threshold=12 "$unit" 2>&1) || status=$?
printf '%s\n' "$report" | tail -n 1
if [ "$status" -ne 0 ]; then
  printf '%s\n' "$report" >&2
  echo "the unit's exposure is above 1.2" >&2
  exit 1
fi
