# shellcheck shell=bash disable=SC2034  # the variables set here are read by the scripts that source it
# Pieces the scripts share. Sourced, never run:
#   . "$(dirname "$0")/lib/common.sh"        (from scripts/)
#   . "$(dirname "$0")/common.sh"            (from scripts/lib/)

# as_root COMMAND...: runs the command as root, through sudo unless we are root
# already. sudo clears the environment, so a variable the command needs goes on
# its line through env: as_root env DEBIAN_FRONTEND=noninteractive apt-get ...
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# require_root WHY: for what sudo in front of a few commands cannot do (mounts,
# containers): the whole script runs as root or not at all.
require_root() {
  [ "$(id -u)" -eq 0 ] || { echo "$0: needs root ($1)" >&2; exit 2; }
}

# The architectures packages are made for: this machine's and the board's.
# arch_option ARGS...: takes "--arch ARCH" or "--arch=ARCH" from the front of the
# arguments into arch, and the number of words it used into arch_words (for
# shift); status 1 when they do not start with --arch, 2 when ARCH is missing.
# check_arch: refuses any other architecture (status 2) and names the folder of
# its packages in debdir: build-deb, or build-deb-arm64 for the board.
host_arch=$(dpkg --print-architecture)
arch=$host_arch
arch_words=0
arch_option() {
  case "${1:-}" in
    --arch) [ $# -ge 2 ] || return 2; arch=$2; arch_words=2 ;;
    --arch=*) arch=${1#--arch=}; arch_words=1 ;;
    *) return 1 ;;
  esac
}
check_arch() {
  case "$arch" in
    "$host_arch") debdir=build-deb ;;
    arm64) debdir=build-deb-arm64 ;;
    *) echo "$0: packages are made for $host_arch or arm64, not $arch" >&2; exit 2 ;;
  esac
}
