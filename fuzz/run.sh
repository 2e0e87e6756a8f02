#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-16 and libc++ under
# ASan/UBSan (CMake's fuzz build in build-fuzz/, which links the core library
# whole), then runs each for FUZZ_SECONDS (default 120), seeded with its
# files of fuzz/seeds/<target>/ and tests/core/data/<target>/. New crashes
# land in fuzz/out/<target>/; the ordinary build replays one with
# build/<target>_fuzz_replay <file>.
# Usage: fuzz/run.sh [target ...]   (targets: the names of fuzz/*_fuzz.cpp)
#        fuzz/run.sh corpus         (rewrites the crafted files of tests/core/data and fuzz/seeds)
# FUZZ_JOBS sets the build's parallel jobs (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=${FUZZ_CXX:-clang++-16}
CC=${FUZZ_CC:-${CXX/clang++/clang}}
SECONDS_EACH=${FUZZ_SECONDS:-120}
BUILD=${FUZZ_BUILD:-build-fuzz}
OUT=fuzz/out
if ! command -v "$CXX" >/dev/null; then
  echo "fuzz: $CXX not found; install clang-16 libc++-16-dev libc++abi-16-dev libfuzzer-16-dev" >&2
  exit 1
fi

all_targets=()
for f in fuzz/*_fuzz.cpp; do
  t=${f#fuzz/}
  all_targets+=("${t%_fuzz.cpp}")
done

mkdir -p "$OUT"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVID_FUZZ=ON \
    -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_COMPILER="$CC" "${launcher[@]}" >"$OUT/configure.log" 2>&1 ||
    { cat "$OUT/configure.log"; exit 1; }
fi

if [ "${1:-}" = corpus ]; then
  cmake --build "$BUILD" -j "${FUZZ_JOBS:-3}" --target make_corpus
  "$BUILD/make_corpus" tests/core/data fuzz/seeds
  exit 0
fi

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
build_targets=()
for t in "${targets[@]}"; do
  [ -f "fuzz/${t}_fuzz.cpp" ] || { echo "fuzz: no target $t (fuzz/${t}_fuzz.cpp)" >&2; exit 1; }
  build_targets+=("${t}_fuzz")
done
cmake --build "$BUILD" -j "${FUZZ_JOBS:-3}" --target "${build_targets[@]}"

status=0
for t in "${targets[@]}"; do
  corpus="$OUT/corpus-$t"
  mkdir -p "$corpus" "$OUT/$t"
  seeds=()
  for dir in "fuzz/seeds/$t" "tests/core/data/$t"; do
    [ -d "$dir" ] && seeds+=("$dir")
  done
  echo "fuzz: $t for ${SECONDS_EACH}s"
  # A crash in one target does not keep the others from running.
  "$BUILD/${t}_fuzz" "$corpus" "${seeds[@]}" -max_total_time="$SECONDS_EACH" -max_len=16384 \
    -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$OUT/$t/" >"$OUT/$t.log" 2>&1 ||
    { status=1; echo "fuzz: $t failed; see $OUT/$t.log and $OUT/$t/" >&2; }
  tail -n 12 "$OUT/$t.log"
done
exit $status
