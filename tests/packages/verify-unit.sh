#!/usr/bin/env bash
# Checks the systemd units as an install lays them down: dovetel-server.service
# (a system unit, component server) and doveteld.service (a user unit,
# component program), both components installed into a scratch prefix (so
# that each unit's ExecStart names a program that is there and man finds its
# page), then for each unit
#   systemd-analyze verify        must print nothing: systemd only warns,
#                                 with status 0, of an unknown or misspelt
#                                 setting, which it then ignores;
#   systemd-analyze security      the sandbox keeps the exposure at most at
#                                 what it is now (1.2 for the server, 6.3 for
#                                 the user unit, which a user's service
#                                 manager cannot sandbox as much): losing
#                                 almost any of its settings raises it.
# Neither needs a running systemd. The user unit is checked with --user, as
# a user's service manager loads it; that manager finds its runtime
# directory in XDG_RUNTIME_DIR, which root in a container lacks, so the
# checks are given a private scratch one. Exits 77 (skipped) without
# systemd-analyze.
#   verify-unit.sh CMAKE BUILD_DIR WORK_DIR
set -euo pipefail
cmake=$1 build=$2 work=$3

if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze is missing (Debian package systemd)"
  exit 77
fi
rm -rf "$work"
prefix=$work/prefix
"$cmake" --install "$build" --component server --prefix "$prefix" >/dev/null
"$cmake" --install "$build" --component program --prefix "$prefix" >/dev/null
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime

system_unit=$prefix/lib/systemd/system/dovetel-server.service
user_unit=$prefix/lib/systemd/user/doveteld.service
if ! grep -q "^ExecStart=$prefix/bin/dovetel-server --state /var/lib/dovetel-server " "$system_unit"; then
  echo "the installed unit does not start the installed program:" >&2
  cat "$system_unit" >&2
  exit 1
fi
if ! grep -qx "ExecStart=$prefix/bin/doveteld" "$user_unit"; then
  echo "the installed user unit does not start the installed program:" >&2
  cat "$user_unit" >&2
  exit 1
fi

# Each unit's Documentation= names the installed manual page, which man must
# find; without man, verify cannot look.
man_check=(--man=yes)
command -v man >/dev/null || man_check=(--man=no)
# verify UNIT [--user]
verify() {
  local unit=$1 scope=("${@:2}") status=0 report
  report=$(MANPATH=$prefix/share/man systemd-analyze "${scope[@]}" verify "${man_check[@]}" "$unit" 2>&1) ||
    status=$?
  if [ "$status" -ne 0 ] || [ -n "$report" ]; then
    echo "systemd-analyze ${scope[*]} verify $unit (status $status):" >&2
    printf '%s\n' "$report" >&2
    exit 1
  fi
}
# security UNIT THRESHOLD [--user]: THRESHOLD in tenths.
security() {
  local unit=$1 threshold=$2 scope=("${@:3}") status=0 report
  report=$(systemd-analyze "${scope[@]}" security --offline=yes --threshold="$threshold" "$unit" 2>&1) ||
    status=$?
  printf '%s\n' "$report" | tail -n 1
  if [ "$status" -ne 0 ]; then
    printf '%s\n' "$report" >&2
    echo "the exposure of $unit is above $((threshold / 10)).$((threshold % 10))" >&2
    exit 1
  fi
}
verify "$system_unit"
verify "$user_unit" --user
security "$system_unit" 12
security "$user_unit" 63 --user
