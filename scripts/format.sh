#!/usr/bin/env bash
# Lays out every C and C++ source git tracks as .clang-format says.
#   scripts/format.sh          rewrite the files in place
#   scripts/format.sh --check  change nothing; name the files that differ, exit 1 if any
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/lib/apt-install-missing.sh clang-format

mode=fix
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "$mode" = fix ]; then
  clang-format -i --style=file "${files[@]}"
  exit 0
fi
status=0
for f in "${files[@]}"; do
  if ! clang-format --style=file "$f" | cmp -s - "$f"; then
    echo "$f"
    status=1
  fi
done
exit $status
