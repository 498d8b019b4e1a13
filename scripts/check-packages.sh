#!/usr/bin/env bash
# Installs the host's packages of a build (scripts/build-packages.sh) on THIS
# machine with apt, as an installer would, checks them, then purges them and
# checks that nothing is left. Meant for CI and throwaway machines: it needs root
# (or sudo) and changes the system while it runs.
#   scripts/check-packages.sh [DIR]     (default: build-deb)
# Checked: the stand-in refuses to install over a libaec_bf_process.so that is
# already there; the units are enabled by the maintainer scripts (which must not
# fail where systemd is not running) and name their manual pages; the drop-in for
# Debian's redis-server.service is there; every program answers --version with the
# packages' version; volume_daemon
# --help returns at once without connecting to Redis; volume_tune finds its
# private preprocessing library; after the purge no file of the packages and no
# unit link is left.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/common.sh

dir=${1:-build-deb}
arch=$host_arch
packages=(speaker-daemons libaec-bf-process-standin volume-tune)
fail() { echo "check-packages: $*" >&2; exit 1; }

debs=()
for p in "${packages[@]}"; do
  deb=$(ls "$dir/${p}_"*"_$arch.deb" 2>/dev/null | head -n 1) || true
  [ -n "$deb" ] || fail "no ${p}_*_$arch.deb in $dir"
  debs+=("./$deb")
done
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | cut -c2)" = i ]; then
    fail "$p is installed already; purge it first (this check purges what it installs)"
  fi
done

work=$(mktemp -d /tmp/pkgcheck.XXXXXX)
redis_pid=
installed=0
cleanup() {
  [ -z "$redis_pid" ] || kill "$redis_pid" 2>/dev/null || true
  # A failed check leaves the machine as it found it.
  if [ "$installed" -eq 1 ]; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The stand-in must refuse to go where a vendor library already is.
vendor=/usr/lib/libaec_bf_process.so
if [ ! -e "$vendor" ]; then
  echo "== the stand-in beside a vendor library: refused"
  echo "not a library" | as_root tee "$vendor" >/dev/null
  refused=0
  as_root dpkg -i "${debs[1]}" >"$work/vendor.log" 2>&1 || refused=1
  as_root rm -f "$vendor"
  as_root dpkg --purge libaec-bf-process-standin >/dev/null 2>&1 || true
  [ "$refused" -eq 1 ] && grep -q "$vendor is already installed" "$work/vendor.log" ||
    { cat "$work/vendor.log" >&2; fail "the stand-in installed over $vendor"; }
fi

echo "== apt-get install ${debs[*]}"

as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; installed=1; fail "apt-get install failed"; }
installed=1
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p")" = "install ok installed" ] || fail "$p is not installed"
  dpkg-query -L "$p" >>"$work/files"
done

for unit in volume_daemon.service button_daemon.service; do
  [ -f "/lib/systemd/system/$unit" ] || fail "$unit is missing"
  [ -L "/etc/systemd/system/multi-user.target.wants/$unit" ] || fail "$unit has no multi-user.target link"
done
grep -q '^Documentation=man:button_daemon(8)' /lib/systemd/system/button_daemon.service &&
  grep -q '^Documentation=man:volume_daemon(8)' /lib/systemd/system/volume_daemon.service ||
  fail "the units do not name their manual pages"
[ -f /lib/systemd/system/redis-server.service.d/speaker-daemons.conf ] || fail "the drop-in for redis-server.service is missing"
echo "   units installed and enabled, with their manual pages; the drop-in for redis-server.service"

# Every program names the version its package carries.
version=$(dpkg-query -W -f='${Version}' speaker-daemons)
for program in /usr/sbin/volume_daemon /usr/sbin/button_daemon /usr/bin/volume_tune; do
  out=$(timeout 10 "$program" --version 2>&1) || fail "$program --version failed: $out"
  echo "   $out"
  [ "$out" = "$(basename "$program") $version" ] || fail "$program --version printed: $out (the package is $version)"
done
ldd /usr/bin/volume_tune | grep -q "libaec_bf_process.so => /usr/lib/.*/speaker-daemons/libaec_bf_process.so" ||
  fail "volume_tune does not find its private libaec_bf_process.so: $(ldd /usr/bin/volume_tune | grep aec)"

# --help must answer before anything else: a private Redis server on the device
# root's socket counts the connections the daemon makes (none).
mkdir -p "$work/root/tmp"
redis-server --port 0 --unixsocket "$work/root/tmp/redis.sock" --save '' --appendonly no \
  --dir "$work" >"$work/redis.log" 2>&1 &
redis_pid=$!
connections() { redis-cli -s "$work/root/tmp/redis.sock" info stats | sed -n 's/^total_connections_received:\([0-9]*\).*/\1/p'; }
for _ in $(seq 100); do [ -S "$work/root/tmp/redis.sock" ] && redis-cli -s "$work/root/tmp/redis.sock" ping >/dev/null 2>&1 && break; sleep 0.1; done
before=$(connections)
help=$(DEVICE_ROOT=$work/root timeout 5 /usr/sbin/volume_daemon --help) || fail "volume_daemon --help did not return 0 at once"
after=$(connections)
[ "$after" -eq $((before + 1)) ] || fail "volume_daemon --help connected to Redis ($before, then $after connections)"
case "$help" in "usage: volume_daemon [debug]"*) ;; *) fail "volume_daemon --help printed: $help" ;; esac
echo "   volume_daemon --help: returned at once, no connection to Redis"

echo "== apt-get purge ${packages[*]}"
as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; fail "apt-get purge failed"; }
installed=0
for p in "${packages[@]}"; do
  [ -z "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | tr -d ' ')" ] ||
    [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" | tr -d ' ')" = un ] || fail "$p is still known to dpkg"
done
left=""
while read -r f; do
  [ -e "$f" ] || [ -L "$f" ] || continue
  # Shared folders such as /usr/bin stay; the packages' own folders must go.
  if [ -d "$f" ]; then
    case "$f" in */speaker-daemons|*/volume-tune|*/libaec-bf-process-standin) ;; *) continue ;; esac
  fi
  left+="$f"$'\n'
done <"$work/files"
for unit in volume_daemon.service button_daemon.service; do
  [ ! -e "/etc/systemd/system/multi-user.target.wants/$unit" ] || left+="/etc/systemd/system/multi-user.target.wants/$unit"$'\n'
done
[ -z "$left" ] || fail "left behind after purge:"$'\n'"$left"
echo "   purged: nothing left"
