#!/usr/bin/env bash
# Builds the libFuzzer targets of the storage core with clang-16 and libc++
# under ASan/UBSan, then runs each for FUZZ_SECONDS (default 120) seeded with
# the crafted files of tests/core/data. New crashes land in fuzz/out/<target>/.
# Usage: fuzz/run.sh [target ...]   (targets: header snapshot codec wal_record wal_payload vector_store ivf ivf_pq manifest)
#        fuzz/run.sh corpus         (rewrites the crafted files of tests/core/data)
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=${FUZZ_CXX:-clang++-16}
SECONDS_EACH=${FUZZ_SECONDS:-120}
OUT=fuzz/out
mkdir -p "$OUT"
if ! command -v "$CXX" >/dev/null; then
  echo "fuzz: $CXX not found; install clang-16 libc++-16-dev libc++abi-16-dev libfuzzer-16-dev" >&2
  exit 1
fi

# The core without Python or ICU: the parts these targets reach. The JSON
# files are left out: libc++ 16 has no floating-point from_chars.
SOURCES=(src/core/header.cpp src/core/compression.cpp src/core/property_value.cpp src/core/snapshot/*.cpp
         src/core/wal/record.cpp src/core/wal/payload.cpp src/core/vectors/store.cpp src/core/vectors/store_codec.cpp
         src/core/vectors/format_error.cpp src/core/vectors/store_error.cpp src/core/vectors/validate.cpp
         src/core/vectors/distance*.cpp src/platform/cpu_features.cpp
         $(ls src/util/*.cpp | grep -v json_) src/platform/env.cpp src/platform/file.cpp
         src/platform/mapped_file.cpp src/platform/clock.cpp)
FLAGS=(-std=c++2b -stdlib=libc++ -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -Isrc -Itests/core)
# The libFuzzer runtime is built against GCC's libstdc++; link it explicitly.
LIBS=(-lzstd -lz -lxxhash -ldeflate /usr/lib/gcc/x86_64-linux-gnu/12/libstdc++.so)

# The vector targets: the indexes, the manifest reader and what they use,
# the JSON reader included (with the floating-point from_chars that libc++ 16
# lacks supplied by fuzz/libcxx_from_chars.h).
VECTOR_SOURCES=(src/vector/*.cpp src/vector/ivf/*.cpp src/vector/ivf_pq/*.cpp
                $(ls src/core/vectors/*.cpp | grep -v snapshot_) src/util/*.cpp src/platform/cpu_features.cpp)
VECTOR_LIBS=(-ltbb -labsl_raw_hash_set -labsl_hash -labsl_city -labsl_low_level_hash -licuuc "${LIBS[@]}")

# The vector targets share their objects: compiled once, FUZZ_JOBS at a time.
vector_objects() {
  local dir="$OUT/vector-obj" src obj
  mkdir -p "$dir"
  VECTOR_OBJECTS=()
  for src in "${VECTOR_SOURCES[@]}"; do
    obj="$dir/$(echo "$src" | tr / _).o"
    VECTOR_OBJECTS+=("$obj")
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ]; then
      while [ "$(jobs -rp | wc -l)" -ge "${FUZZ_JOBS:-3}" ]; do wait -n; done
      "$CXX" "${FLAGS[@]}" -include fuzz/libcxx_from_chars.h -c "$src" -o "$obj" &
    fi
  done
  wait
}

build() {
  local target=$1
  case $target in
    ivf|ivf_pq|manifest)
      [ -n "${VECTOR_OBJECTS+x}" ] || vector_objects
      "$CXX" "${FLAGS[@]}" "fuzz/${target}_fuzz.cpp" "${VECTOR_OBJECTS[@]}" "${VECTOR_LIBS[@]}" \
        -o "$OUT/${target}_fuzz" ;;
    *) "$CXX" "${FLAGS[@]}" "fuzz/${target}_fuzz.cpp" "${SOURCES[@]}" "${LIBS[@]}" -o "$OUT/${target}_fuzz" ;;
  esac
}

run() {
  local target=$1 corpus="$OUT/corpus-$1"
  mkdir -p "$corpus" "$OUT/$target"
  case $target in
    header) seeds=(tests/core/data/header) ;;
    snapshot) seeds=(tests/core/data/snapshot) ;;
    codec | wal_record | wal_payload | vector_store | ivf | ivf_pq | manifest) seeds=() ;;
  esac
  echo "fuzz: $target for ${SECONDS_EACH}s"
  "$OUT/${target}_fuzz" "$corpus" "${seeds[@]}" -max_total_time="$SECONDS_EACH" -max_len=16384 \
    -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$OUT/$target/" 2>&1 | tail -n 12
}

if [ "${1:-}" = corpus ]; then
  "$CXX" -std=c++2b -stdlib=libc++ -O1 -Isrc fuzz/make_corpus.cpp "${SOURCES[@]}" -lzstd -lz -lxxhash -ldeflate -o "$OUT/make_corpus"
  "$OUT/make_corpus" tests/core/data
  exit 0
fi

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(header snapshot codec wal_record wal_payload vector_store ivf ivf_pq manifest)
for t in "${targets[@]}"; do build "$t"; done
for t in "${targets[@]}"; do run "$t"; done
