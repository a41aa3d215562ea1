#!/usr/bin/env bash
# `make install` for two prefixes (DESTDIR in a temporary folder): nothing is written outside
# DESTDIR/PREFIX, the unit lands in PREFIX/lib/systemd/system (on systemd's search path for
# /usr/local), or in the folder UNIT_DIR names, names the installed binary and README, and
# `systemd-analyze verify` accepts it, alone and with the data-folder drop-in. Skipped (status
# 77) where systemd-analyze is missing or cannot verify even a trivial unit here.
#
# usage: systemd_unit_test.sh BUILD_DIR [SOURCE_DIR]
set -uo pipefail
build=$1 src=${2:-}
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
# prefix, the folder the unit must land in, whether systemd searches it, and UNIT_DIR (empty:
# the install rules as configured; else install-unit.cmake run alone with that folder, as
# `make install UNIT_DIR=...` configures it)
check_prefix() {
  local prefix=$1 want_dir=$2 searched=$3 unit_dir=$4 root=$work/root${1//\//_}${4//\//_} unit said
  local what="PREFIX=$prefix${unit_dir:+ UNIT_DIR=$unit_dir}"
  new_root "$root"
  (cd "$root" && find . -path ./proc -prune -o -print | sort) >"$work/before"
  if [[ -z $unit_dir ]]; then
    DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1
  else
    DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 &&
      rm -rf "$root$prefix/lib/systemd" &&
      DESTDIR=$root cmake -DCMAKE_INSTALL_PREFIX="$prefix" -DTREVOLO_UNIT_DIR="$unit_dir" \
        -DTREVOLO_UNIT_TEMPLATE="$src/contrib/trevolo.service.in" \
        -DTREVOLO_UNIT_STAGING="$work/unit-staging" -DTREVOLO_BINDIR=bin \
        -DTREVOLO_DOCDIR=share/doc/trevolo -P "$src/contrib/install-unit.cmake" >>"$work/install.log" 2>&1
  fi || { fail "$what: the install failed:"; cat "$work/install.log"; return; }
  # Everything written is below PREFIX, or is the unit in the folder UNIT_DIR named.
  local outside
  outside=$(cd "$root" && find . -path ./proc -prune -o -print | sort | comm -13 "$work/before" - |
    grep -v -e "^\.$prefix\(/\|$\)" -e "^\.$want_dir/trevolo.service$")
  outside=$(for path in $outside; do [[ -d $root/$path ]] || echo "$path"; done)
  [[ -z $outside ]] || fail "$what: written outside DESTDIR/PREFIX: $outside"
  unit=$want_dir/trevolo.service
  [[ -f $root$unit ]] || { fail "$what: no $unit; installed: $(cd "$root" && find . -name 'trevolo*')"; return; }
  if ((searched)); then
    grep -qxF "$want_dir" <<<"$search_path" || fail "$what: $want_dir is not on systemd's unit search path"
    grep -qF "then: sudo systemctl daemon-reload" "$work/install.log" || fail "$what: make install does not say how to start it"
  else
    grep -qF "then: sudo systemctl link $unit" "$work/install.log" || fail "$what: make install does not say how to link the unit"
    # What `systemctl link` does, so that systemd finds the unit by its name.
    ln -s "../../..$unit" "$root/etc/systemd/system/trevolo.service"
    unit=/etc/systemd/system/trevolo.service
  fi
  grep -qxF "ExecStart=$prefix/bin/trevolo" "$root$unit" || fail "$what: ExecStart is $(grep ExecStart= "$root$unit")"
  grep -qxF "DynamicUser=yes" "$root$unit" || fail "$what: the unit does not run as a dynamic user"
  [[ -x $root$prefix/bin/trevolo ]] || fail "$what: $prefix/bin/trevolo is not installed"
  grep -qxF "Documentation=file://$prefix/share/doc/trevolo/README.md" "$root$unit" ||
    fail "$what: Documentation is $(grep Documentation= "$root$unit")"
  [[ -f $root$prefix/share/doc/trevolo/README.md ]] || fail "$what: the README is not installed"
  grep -qF "systemd unit: $want_dir/trevolo.service" "$work/install.log" || fail "$what: make install does not say where the unit went"

  said=$(verify "$root" "$unit") || fail "$what: systemd-analyze verify refuses the unit"
  [[ -z $said ]] || fail "$what: systemd-analyze verify says: $said"

  # With the drop-in for a data folder outside the state directory.
  local doc=$root$prefix/share/doc/trevolo
  [[ -f $doc/trevolo-data-dir.conf ]] || { fail "$what: trevolo-data-dir.conf is not installed"; return; }
  install -D -m 0644 "$doc/trevolo-data-dir.conf" "$root/etc/systemd/system/trevolo.service.d/data-dir.conf"
  said=$(verify "$root" "$unit") || fail "$what: systemd-analyze verify refuses the unit with the drop-in"
  [[ -z $said ]] || fail "$what: with the drop-in, systemd-analyze verify says: $said"
  ((failed)) || echo "ok: $what: $unit verified, alone and with the data-folder drop-in"
}

check_prefix /usr/local /usr/local/lib/systemd/system 1 ""
check_prefix /opt/trevolo /opt/trevolo/lib/systemd/system 0 ""
if [[ -n $src ]]; then
  check_prefix /opt/trevolo /etc/systemd/system 1 /etc/systemd/system
  # make install hands UNIT_DIR to the configuration (make's dry run).
  plan=$(make -s -n -C "$src" install UNIT_DIR=/etc/systemd/system INSTALL_BUILD_DIR=build-dry-run 2>&1)
  grep -qF -- "-DTREVOLO_SYSTEMD_UNIT_DIR=/etc/systemd/system" <<<"$plan" ||
    fail "make install UNIT_DIR=... does not configure the unit's folder: $plan"
fi
exit $failed
