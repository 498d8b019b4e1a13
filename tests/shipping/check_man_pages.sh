#!/bin/sh
# Every manual page given renders with man(1) without a single warning.
#   check_man_pages.sh PAGE...
status=0
for page in "$@"; do
  [ -f "$page" ] || { echo "$page: not built"; status=1; continue; }
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { printf '%s:\n%s\n' "$page" "$warnings"; status=1; }
done
exit $status
