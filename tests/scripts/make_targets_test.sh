#!/usr/bin/env bash
# What `make run` and `make test` build, read from make's dry run (nothing is built or run):
# `make run` builds the service alone and starts it; `make test` builds everything, then tests.
#
# usage: make_targets_test.sh SOURCE_DIR
set -uo pipefail
src=$1
failed=0

check() {  # target, expected build command, expected command after it
  local target=$1 want_build=$2 want_next=$3 plan builds
  plan=$(make -s -n -C "$src" "$target" BUILD_DIR=build-dry-run JOBS=2 2>&1)
  builds=$(grep -c '^cmake --build ' <<<"$plan")
  if [[ $builds != 1 ]] || ! grep -qxF -- "$want_build" <<<"$plan" ||
    [[ $(grep -A1 -xF -- "$want_build" <<<"$plan" | tail -n 1) != "$want_next" ]]; then
    printf 'FAIL: make %s should run\n  %s\n  %s\nbut plans:\n%s\n' \
      "$target" "$want_build" "$want_next" "$plan"
    failed=1
  else
    echo "ok: make $target: $want_build, then $want_next"
  fi
}

check run "cmake --build build-dry-run -j 2 --target trevolo" "./build-dry-run/trevolo"
check test "cmake --build build-dry-run -j 2" \
  "ctest --test-dir build-dry-run --output-on-failure -j 2"
exit $failed
