#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each one briefly on a corpus
# made from the project's fixtures. Usage: tools/fuzz.sh [seconds per target] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET="${1:-20}"
shift || true
BUILD=build-fuzz
# Seeds from the real record files (the folder the tests' ZENTHO_REAL_FIXTURES_DIR names).
FIXTURES="${ZENTHO_REAL_FIXTURES_DIR:-$(pwd)/../shared/fixtures/real}"
[ -d "$FIXTURES" ] || echo "note: no real record files at $FIXTURES (set ZENTHO_REAL_FIXTURES_DIR); seeds from tests/fuzz/corpus only"
# Files the targets write stay in the build folder.
export TMPDIR="$(pwd)/$BUILD/tmp"
mkdir -p "$TMPDIR"

cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address" \
  -DZENTHO_FUZZ=ON -DZENTHO_BUILD_GUI=OFF >/dev/null

if [ "$#" -gt 0 ]; then
  TARGETS=("$@")
else
  mapfile -t TARGETS < <(ls tests/fuzz/fuzz_*.cpp | xargs -n1 basename | sed 's/\.cpp$//')
fi
cmake --build "$BUILD" -j8 --target "${TARGETS[@]}"

# Seeds per target: the real fixtures of the format it reads, plus tests/fuzz/corpus/<format>.
seeds_for() {
  case "$1" in
    fuzz_xqf) echo "$FIXTURES/xqf" ;;
    fuzz_cbr) echo "$FIXTURES/cbr" ;;
    fuzz_cbl) echo "$FIXTURES/cbl" ;;
    fuzz_pgn*) echo "$FIXTURES/pgn" ;;
    fuzz_ubb* | fuzz_dhtml*) echo "$FIXTURES/dhtmlxq" ;;
    fuzz_image_headers) echo "tests/fuzz/corpus/image_text" ;;
  esac
  local own="tests/fuzz/corpus/${1#fuzz_}"
  [ -d "$own" ] && echo "$own"
  return 0
}

# Extra options per target: the image readers may allocate what their decode budget allows
# (256 MiB of pixels) and never more, whatever a header declares; the DhtmlXQ reader's inputs
# are capped in size.
options_for() {
  case "$1" in
    fuzz_image_headers) echo "-malloc_limit_mb=320" ;;
    # Its seeds reach 546 KB (a record of 107,000 moves), where a run takes a few dozen inputs
    # a second; at 64 KB every tag and line form is still in reach at a few hundred.
    fuzz_ubb) echo "-max_len=65536" ;;
  esac
}

status=0
for t in "${TARGETS[@]}"; do
  corpus="$BUILD/corpus/$t"
  mkdir -p "$corpus"
  for dir in $(seeds_for "$t"); do
    [ -d "$dir" ] && cp -n "$dir"/* "$corpus"/ 2>/dev/null || true
  done
  echo "== $t (${SECONDS_PER_TARGET}s)"
  # shellcheck disable=SC2046
  if ! "$BUILD/tests/fuzz/$t" "$corpus" $(options_for "$t") -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=2048 \
      -timeout=10 -print_final_stats=1 -artifact_prefix="$BUILD/$t-" 2>"$BUILD/$t.log"; then
    echo "   FAILED: see $BUILD/$t.log"
    tail -30 "$BUILD/$t.log"
    status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "$BUILD/$t.log" | tail -2
  fi
done
exit $status
