#!/bin/sh
# Fails unless the shared libraries each program needs (its NEEDED entries) are
# exactly those the table of docs/building.md names for it, so the list the
# firmware team copies into its image cannot go stale.
#   check_needed_libraries.sh DOC PROGRAM...
# The table has one row per program: | `volume_daemon` | `libfoo.so.1` `libbar.so.2` ... |
set -eu
[ $# -ge 2 ] || { echo "usage: $0 DOC PROGRAM..." >&2; exit 2; }
doc=$1
shift
status=0
for program in "$@"; do
  name=$(basename "$program")
  row=$(grep -F "| \`$name\` |" "$doc" | head -n 1)
  if [ -z "$row" ]; then
    echo "$doc: no row for $name in the table of needed libraries" >&2
    status=1
    continue
  fi
  documented=$(printf '%s\n' "$row" | cut -d'|' -f3 | grep -o '`[^`]*`' | tr -d '`' | sort)
  if ! readelf -d "$program" >/dev/null 2>&1; then
    echo "$program: not an ELF file" >&2
    status=1
    continue
  fi
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort)
  if [ "$documented" != "$needed" ]; then
    echo "$name needs other libraries than $doc says:" >&2
    printf '%s\n' "$documented" >"${TMPDIR:-/tmp}/needed-doc.$$"
    printf '%s\n' "$needed" >"${TMPDIR:-/tmp}/needed-elf.$$"
    diff "${TMPDIR:-/tmp}/needed-doc.$$" "${TMPDIR:-/tmp}/needed-elf.$$" | sed -n 's/^</  documented, not needed:/p; s/^>/  needed, not documented:/p' >&2
    rm -f "${TMPDIR:-/tmp}/needed-doc.$$" "${TMPDIR:-/tmp}/needed-elf.$$"
    status=1
  else
    echo "$name: $(printf '%s' "$needed" | tr '\n' ' ')"
  fi
done
exit $status
