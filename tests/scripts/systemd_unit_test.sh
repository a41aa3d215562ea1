#!/usr/bin/env bash
# `make install` for two prefixes (DESTDIR in a temporary folder): the unit lands in a folder on
# systemd's search path, names the installed binary and README, and `systemd-analyze verify`
# accepts it, alone and with the data-folder drop-in. Skipped (status 77) where
# systemd-analyze is missing or cannot verify even a trivial unit here.
#
# usage: systemd_unit_test.sh BUILD_DIR
set -uo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/trevolo-unit-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze is not installed (package systemd; scripts/install-deps installs it)"
  exit 77
fi

# A root for `systemd-analyze verify --root`: the system's own units (the targets a unit pulls
# in), then whatever the test installs.
new_root() {
  local root=$1
  mkdir -p "$root/usr/lib/systemd" "$root/etc/systemd/system"
  cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/" 2>/dev/null || mkdir -p "$root/usr/lib/systemd/system"
}

verify() {  # root unit-path; prints what systemd-analyze says
  systemd-analyze verify --man=no --root="$1" "$2" 2>&1
}

sanity=$work/sanity
new_root "$sanity"
printf '[Service]\nExecStart=/bin/true\n' >"$sanity/etc/systemd/system/sanity.service"
mkdir -p "$sanity/bin" && cp /bin/true "$sanity/bin/true"
if ! said=$(verify "$sanity" /etc/systemd/system/sanity.service) || [[ -n $said ]]; then
  echo "SKIP: systemd-analyze verify cannot check even a trivial unit here (in a container?):"
  echo "$said"
  exit 77
fi

search_path=$(systemd-analyze unit-paths 2>/dev/null)
check_prefix() {  # prefix, the folder the unit must land in
  local prefix=$1 want_dir=$2 root=$work/root${1//\//_} unit said
  new_root "$root"
  if ! DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    fail "PREFIX=$prefix: cmake --install failed:"; cat "$work/install.log"; return
  fi
  unit=$want_dir/trevolo.service
  [[ -f $root$unit ]] || { fail "PREFIX=$prefix: no $unit; installed: $(cd "$root" && find . -name 'trevolo*')"; return; }
  grep -qxF "$want_dir" <<<"$search_path" || fail "PREFIX=$prefix: $want_dir is not on systemd's unit search path"
  grep -qxF "ExecStart=$prefix/bin/trevolo" "$root$unit" || fail "PREFIX=$prefix: ExecStart is $(grep ExecStart= "$root$unit")"
  [[ -x $root$prefix/bin/trevolo ]] || fail "PREFIX=$prefix: $prefix/bin/trevolo is not installed"
  grep -qxF "Documentation=file://$prefix/share/doc/trevolo/README.md" "$root$unit" ||
    fail "PREFIX=$prefix: Documentation is $(grep Documentation= "$root$unit")"
  [[ -f $root$prefix/share/doc/trevolo/README.md ]] || fail "PREFIX=$prefix: the README is not installed"
  grep -qF "systemd unit: $unit" "$work/install.log" || fail "PREFIX=$prefix: make install does not say where the unit went"

  said=$(verify "$root" "$unit") || fail "PREFIX=$prefix: systemd-analyze verify refuses the unit"
  [[ -z $said ]] || fail "PREFIX=$prefix: systemd-analyze verify says: $said"

  # With the drop-in for a data folder outside the state directory.
  local doc=$root$prefix/share/doc/trevolo
  [[ -f $doc/trevolo-data-dir.conf ]] || { fail "PREFIX=$prefix: trevolo-data-dir.conf is not installed"; return; }
  install -D -m 0644 "$doc/trevolo-data-dir.conf" "$root/etc/systemd/system/trevolo.service.d/data-dir.conf"
  said=$(verify "$root" "$unit") || fail "PREFIX=$prefix: systemd-analyze verify refuses the unit with the drop-in"
  [[ -z $said ]] || fail "PREFIX=$prefix: with the drop-in, systemd-analyze verify says: $said"
  ((failed)) || echo "ok: PREFIX=$prefix: $unit verified, alone and with the data-folder drop-in"
}

check_prefix /usr/local /usr/local/lib/systemd/system
check_prefix /opt/trevolo /etc/systemd/system
exit $failed
