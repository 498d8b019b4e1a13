#!/usr/bin/env bash
# Installs those of the named Debian packages that are not installed yet. apt-get
# runs only when something is missing, so a second run costs a few dpkg queries.
# While apt works, a line every few packages says how far it got: a first run
# on a fresh machine downloads and sets up well over a hundred packages.
#   scripts/lib/apt-install-missing.sh PACKAGE...
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/common.sh"

missing=()
for p in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
echo "  reading the package lists (apt-get update)"
as_root apt-get update -qq
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# apt's own output goes to a file and is shown only when it fails; the counts
# come from its "Get:" and "Setting up" lines.
status=0
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}" 2>&1 |
  tee "$log" | awk '
    /^Need to get/ { print "  " $0; fflush() }
    /^Get:/ { got++; if (got % 25 == 0) { print "  downloaded " got " packages"; fflush() } }
    /^Setting up / { set++; if (set % 25 == 0) { print "  set up " set " packages"; fflush() } }
    END { if (set) print "  set up " set " packages: done" }' || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 20 "$log" >&2
  echo "$0: apt-get install failed" >&2
  exit 1
fi
