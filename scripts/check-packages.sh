#!/usr/bin/env bash
# Installs each given .deb into a throwaway root with dpkg, checks what landed there
# (both daemons in /usr/sbin built for the package's architecture, the systemd units,
# the init scripts), then purges the package and checks that nothing is left.
# Its dependencies must be installed on this machine (for arm64 through
# ./scripts/install-cross-deps.sh): their records are copied into the throwaway
# package database, so dpkg checks the Depends line against real packages.
#   scripts/check-packages.sh build-aarch64/speaker-daemons_*_arm64.deb [more.deb ...]
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 PACKAGE.deb..." >&2
  exit 2
fi

fail() { echo "check-packages: $*" >&2; exit 1; }

for deb in "$@"; do
  [ -f "$deb" ] || fail "no such package: $deb"
  name=$(dpkg-deb -f "$deb" Package)
  arch=$(dpkg-deb -f "$deb" Architecture)
  case "$arch" in
    arm64) machine="ARM aarch64" ;;
    amd64) machine="x86-64" ;;
    *) fail "$deb: no check for architecture $arch" ;;
  esac

  work=$(mktemp -d /tmp/pkgcheck.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  root=$work/root
  admin=$work/admin
  mkdir -p "$root" "$admin"/{info,updates,triggers}
  touch "$admin/status" "$admin/available"
  dpkg_cmd=(dpkg --admindir="$admin" --instdir="$root")
  if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    "${dpkg_cmd[@]}" --add-architecture "$arch"
  fi
  for dep in $(dpkg-deb -f "$deb" Depends | sed -e 's/([^)]*)//g' -e 's/[,|]/ /g'); do
    record=$(dpkg-query -s "$dep:$arch" 2>/dev/null || dpkg-query -s "$dep" 2>/dev/null) ||
      fail "$deb depends on $dep, which is not installed here"
    printf '%s\n\n' "$record" >>"$admin/status"
    : >"$admin/info/$(dpkg-query -W -f='${binary:Package}' "$dep:$arch" 2>/dev/null || echo "$dep").list"
  done

  echo "== $(basename "$deb"): install into $root"
  "${dpkg_cmd[@]}" --install "$deb"
  [ "$(dpkg-query --admindir="$admin" -W -f='${Status}' "$name:$arch")" = "install ok installed" ] ||
    fail "$name:$arch is not recorded as installed"

  for daemon in volume_daemon button_daemon; do
    bin=$root/usr/sbin/$daemon
    [ -x "$bin" ] || fail "$daemon is missing from /usr/sbin"
    desc=$(file -b "$bin")
    echo "   /usr/sbin/$daemon: $desc"
    case "$desc" in
      *"$machine"*) ;;
      *) fail "$daemon is not an $machine program" ;;
    esac
    [ -f "$root/usr/lib/systemd/system/$daemon.service" ] || fail "$daemon.service is missing"
    grep -q '^Restart=always$' "$root/usr/lib/systemd/system/$daemon.service" || fail "$daemon.service does not restart"
    [ -x "$root/etc/init.d/S90$daemon" ] || fail "init script S90$daemon is missing"
    sh -n "$root/etc/init.d/S90$daemon" || fail "init script S90$daemon does not parse"
  done

  tool=$root/usr/bin/volume_tune
  [ -x "$tool" ] || fail "volume_tune is missing from /usr/bin"
  case "$(file -b "$tool")" in
    *"$machine"*) ;;
    *) fail "volume_tune is not an $machine program" ;;
  esac

  echo "== $(basename "$deb"): purge"
  "${dpkg_cmd[@]}" --purge "$name:$arch"
  [ -z "$(dpkg-query --admindir="$admin" -W -f='${Status}' "$name:$arch" 2>/dev/null)" ] ||
    [ "$(dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}' "$name:$arch" 2>/dev/null | tr -d ' ')" = "un" ] ||
    fail "$name:$arch is still recorded"
  left=$(find "$root" -mindepth 1 | sed "s|^$root||")
  [ -z "$left" ] || fail "left behind after purge:"$'\n'"$left"
  echo "   installed and purged cleanly"

  rm -rf "$work"
  trap - EXIT
done
