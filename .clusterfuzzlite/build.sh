#!/bin/bash -eu
# Builds the fuzz target as OSS-Fuzz and ClusterFuzzLite build a project: with the compilers and
# flags they give ($CC, $CXX, $CFLAGS, $CXXFLAGS: the sanitizer and the coverage instrumentation),
# linked with $LIB_FUZZING_ENGINE, into $OUT with its seed corpus, dictionary and options.
# $WORK (default: a fresh directory) holds the build.
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ ! -d "$src/tests/fuzz" ]; then src=$SRC/h7boot; fi
work=${WORK:-$(mktemp -d)}
build=$work/h7boot-fuzz

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DH7_FUZZ=ON -DH7_SANITIZE= -DH7_FUZZING_ENGINE="$LIB_FUZZING_ENGINE" >/dev/null
cmake --build "$build" --target h7boot_fuzz -j "$(nproc)"

cp "$build/tests/fuzz/h7boot_fuzz" "$OUT/"
rm -f "$OUT/h7boot_fuzz_seed_corpus.zip"
(cd "$src/tests/fuzz/corpus" && python3 -m zipfile -c "$OUT/h7boot_fuzz_seed_corpus.zip" ./*)
cp "$src/tests/fuzz/h7boot_fuzz.dict" "$OUT/h7boot_fuzz.dict"
# The limits tests/fuzz/run sets: inputs stay short enough that a slow one is a hang.
cat >"$OUT/h7boot_fuzz.options" <<'OPTIONS'
[libfuzzer]
max_len = 48
timeout = 60
dict = h7boot_fuzz.dict
OPTIONS
