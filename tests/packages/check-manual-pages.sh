#!/usr/bin/env bash
# Renders each manual page as man shows it on an 80-column UTF-8 terminal,
# with groff's warnings on: any warning (an unknown macro or escape, a line
# that cannot be broken, ...) fails, since man itself exits 0 after one.
# Exits 77 (skipped) without man.
#   check-manual-pages.sh PAGE...
set -euo pipefail

if ! command -v man >/dev/null; then
  echo "skipped: man is missing (Debian package man-db)"
  exit 77
fi
failed=0
for page in "$@"; do
  status=0
  report=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || status=$?
  if [ "$status" -ne 0 ] || [ -n "$report" ]; then
    echo "$page (status $status):" >&2
    printf '%s\n' "$report" >&2
    failed=1
  else
    echo "$page: no warnings"
  fi
done
exit "$failed"
