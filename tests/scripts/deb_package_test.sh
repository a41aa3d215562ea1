#!/usr/bin/env bash
# `make deb`, then the package installed in a fresh Debian 12 root (debootstrap) as a person
# installs it: `apt-get install ./trevolo_*.deb` pulls in what it needs; the programs, the unit,
# the settings file (a conffile, root only), the system user and its state folder are there;
# `trevolo --version` answers; trevolo started there as that user with the installed settings
# answers /health; an edited settings file survives a reinstall; removing keeps the data folder
# and purging says where it was left.
#
# Needs root (chroot, mount) and the Debian archive that apt on this machine uses. Skipped
# (status 77) without root or debootstrap, or when the archive cannot be reached.
#
# usage: deb_package_test.sh SOURCE_DIR WORK_DIR
set -uo pipefail
src=$1 work=$2
failed=0
fail() { echo "FAIL: $*"; failed=1; }
skip() { echo "SKIP: $*"; exit 77; }

[[ $(id -u) == 0 ]] || skip "needs root (chroot and mount)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/install-deps installs it)"

rm -rf "$work" && mkdir -p "$work" || exit 1
root=$work/root
service_pid=
cleanup() {
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  umount "$root/proc" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT

echo "make deb (in $work/build)"
if ! make -C "$src" deb DEB_DIR="$work/build" JOBS="${JOBS:-$(nproc)}" >"$work/make-deb.log" 2>&1; then
  tail -n 30 "$work/make-deb.log"; echo "FAIL: make deb failed"; exit 1
fi
debs=("$work"/build/trevolo_*_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || { echo "FAIL: make deb made no trevolo_VERSION_ARCH.deb: ${debs[*]}"; exit 1; }
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version) arch=$(dpkg-deb -f "$deb" Architecture)
[[ $(basename "$deb") == "trevolo_${version}_${arch}.deb" ]] || fail "package file name $(basename "$deb")"

# The archive this machine's apt uses (deb822 sources first, then the one-line form).
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null)
[[ -n $mirror ]] || mirror=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
[[ -n $mirror ]] || skip "no Debian archive in this machine's apt sources"
cache=/var/cache/trevolo-debootstrap
mkdir -p "$cache"
echo "debootstrap bookworm into $root"
if ! debootstrap --variant=minbase --cache-dir="$cache" bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1; then
  tail -n 20 "$work/debootstrap.log"
  skip "debootstrap could not make a Debian 12 root (the archive unreachable?)"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null
mount -t proc proc "$root/proc" || fail "cannot mount /proc in the root"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C "$@"; }

cp "$deb" "$root/tmp/"
name=$(basename "$deb")
if ! in_root apt-get update >"$work/apt.log" 2>&1 ||
   ! in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "/tmp/$name" >>"$work/apt.log" 2>&1; then
  tail -n 30 "$work/apt.log"; echo "FAIL: apt-get install ./$name failed in a fresh Debian 12"; exit 1
fi
grep -q "put your Garmin account into /etc/trevolo/trevolo.env" "$work/apt.log" ||
  fail "the installation does not say what to do next"

# The files, each where it belongs.
programs=(trevolo trevolo-fit)
for tool in trevolo-import trevolo-session; do
  [[ -d $src/tools/$tool ]] && programs+=("$tool")
done
for p in "${programs[@]}"; do
  [[ -x $root/usr/bin/$p ]] || fail "/usr/bin/$p is not installed"
done
unit=$root/lib/systemd/system/trevolo.service
[[ -f $unit ]] || fail "no /lib/systemd/system/trevolo.service"
grep -qxF "ExecStart=/usr/bin/trevolo" "$unit" || fail "the unit runs $(grep ExecStart= "$unit")"
grep -qxF "User=trevolo" "$unit" || fail "the unit does not run as the package's user"
settings=$root/etc/trevolo/trevolo.env
[[ $(stat -c '%a %U' "$settings" 2>/dev/null) == "600 root" ]] || fail "/etc/trevolo/trevolo.env is $(stat -c '%a %U' "$settings" 2>&1)"
in_root dpkg-query -W -f='${Conffiles}\n' trevolo | grep -q " /etc/trevolo/trevolo.env " ||
  fail "/etc/trevolo/trevolo.env is not a conffile"
in_root getent passwd trevolo >/dev/null || fail "no system user trevolo"
[[ $(in_root stat -c '%U %a' /var/lib/trevolo 2>/dev/null) == "trevolo 750" ]] ||
  fail "/var/lib/trevolo is $(in_root stat -c '%U %a' /var/lib/trevolo 2>&1)"

said=$(timeout 10 chroot "$root" /usr/bin/trevolo --version 2>&1) ||
  fail "trevolo --version ended with status $?: $said"
[[ $said == "trevolo $version"* ]] || fail "trevolo --version says: $said"

# Started as the service manager would: as the package's user, in its state folder, with the
# installed settings file read by root (here with a port of its own, which the real
# environment sets before the file is read).
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# The file's NAME='value' lines as systemd reads them (the single quotes dropped), without its
# LISTEN_ADDRESS, so that the port above holds.
mapfile -t assignments < <(grep -E '^[A-Za-z_][A-Za-z0-9_]*=' "$settings" | grep -v '^LISTEN_ADDRESS=' |
  sed -E "s/^([A-Za-z_][A-Za-z0-9_]*)='(.*)'\$/\1=\2/")
chroot "$root" env -i PATH=/usr/bin:/bin LISTEN_ADDRESS="127.0.0.1:$port" "${assignments[@]}" \
  setpriv --reuid=trevolo --regid=trevolo --init-groups \
  sh -c 'cd /var/lib/trevolo && exec /usr/bin/trevolo' >"$work/service.log" 2>&1 &
service_pid=$!
health=
for _ in $(seq 100); do
  health=$(curl -s -m 2 "http://127.0.0.1:$port/health") && break
  sleep 0.1
done
[[ $health == OK* ]] || { fail "the installed trevolo does not answer /health: '$health'"; cat "$work/service.log"; }
[[ $(in_root stat -c '%U' /var/lib/trevolo/data/garmin.db 2>/dev/null) == trevolo ]] ||
  fail "the database is not the service user's: $(in_root ls -la /var/lib/trevolo/data 2>&1)"
kill -TERM "$service_pid"; wait "$service_pid"; status=$?; service_pid=
[[ $status == 0 ]] || fail "trevolo ended with status $status after SIGTERM"

# An edited settings file survives installing the package again.
echo "GARMIN_EMAIL=person@example.org" >>"$settings"
in_root dpkg -i "/tmp/$name" >"$work/reinstall.log" 2>&1 || { cat "$work/reinstall.log"; fail "reinstalling failed"; }
grep -qxF "GARMIN_EMAIL=person@example.org" "$settings" || fail "reinstalling replaced the edited settings file"

# Removing keeps the data and the settings; purging removes the settings and says where the data is.
in_root apt-get remove -y trevolo >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt-get remove failed"; }
[[ -f $root/var/lib/trevolo/data/garmin.db ]] || fail "removing the package removed the database"
[[ -f $settings ]] || fail "removing the package removed the settings file"
[[ ! -e $root/usr/bin/trevolo ]] || fail "removing the package left /usr/bin/trevolo"
in_root apt-get purge -y trevolo >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge failed"; }
grep -q "the data folder /var/lib/trevolo .* was left in place" "$work/purge.log" ||
  { fail "purging does not say where the data was left"; cat "$work/purge.log"; }
[[ -f $root/var/lib/trevolo/data/garmin.db ]] || fail "purging removed the database"
[[ ! -e $settings ]] || fail "purging left the settings file"

((failed)) || echo "ok: $name installs in a fresh Debian 12, runs as trevolo, answers /health, keeps the data"
exit $failed
