#!/usr/bin/env bash
# Line coverage that a fuzz target's corpus reaches in the code the target is for.
#
#   fuzz/coverage.sh BUILD_DIR NAME CORPUS_DIR...
#
# BUILD_DIR is a clang build with -DTREVOLO_FUZZ=ON and source-based coverage, its fuzz targets
# built:
#   cmake -S . -B build-fuzz-cov -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#     -DCMAKE_CXX_COMPILER=clang++ -DTREVOLO_FUZZ=ON -DTREVOLO_TESTS=OFF \
#     -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
#     -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate
#   cmake --build build-fuzz-cov --target fuzzers
# NAME is the part after fuzz_ (fit, garmin_listing, set_cookie, routing, dotenv, http_service).
# Every input of the corpus folders runs once (-runs=0); llvm-cov then reports the lines of the
# target's own sources. Prints the llvm-cov report; the last line is the total.
set -euo pipefail
[ $# -ge 3 ] || { sed -n '2,15p' "$0" >&2; exit 2; }
build=$1 name=$2
shift 2
repo=$(cd "$(dirname "$0")/.." && pwd)

case $name in
  fit) sources=$(ls "$repo"/src/fit/*.cpp | grep -v profile_table.cpp) ;;
  garmin_listing) sources="$repo/src/garmin/listing_decoder.cpp" ;;
  set_cookie) sources="$repo/src/garmin/cookie.cpp" ;;
  routing) sources="$repo/src/http/router.cpp $repo/src/http/path_match.cpp $repo/src/http/access_log.cpp" ;;
  dotenv) sources="$repo/src/app/dotenv.cpp" ;;
  http_service)
    sources="$repo/src/http/request_parser.cpp $repo/src/http/router.cpp $repo/src/web/web_handler.cpp
             $repo/src/http/json_writer.cpp" ;;
  *) echo "coverage.sh: unknown target $name" >&2; exit 2 ;;
esac

binary=$(find "$build/fuzz" -type f -name "fuzz_$name" | head -n 1)
[ -x "$binary" ] || { echo "coverage.sh: no fuzz_$name under $build/fuzz" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
LLVM_PROFILE_FILE="$work/run.profraw" "$binary" -runs=0 -max_len=1048576 "$@" >"$work/log" 2>&1 \
  || { tail -n 20 "$work/log" >&2; exit 1; }
llvm-profdata-14 merge -sparse "$work/run.profraw" -o "$work/run.profdata"
# shellcheck disable=SC2086
llvm-cov-14 report "$binary" -instr-profile="$work/run.profdata" $sources
