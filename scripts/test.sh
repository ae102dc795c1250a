#!/usr/bin/env bash
# Sets up the machine, builds Klov twice and runs every test:
#   1. the optimised build (g++), warnings as errors, the whole suite;
#   2. clang with AddressSanitizer and UndefinedBehaviorSanitizer, the suite again
#      (tests labelled "slow" excluded), then every fuzz target for a short fixed time.
# KLOV_FUZZ_SECONDS sets the time of each fuzz target (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
fuzz_seconds=${KLOV_FUZZ_SECONDS:-30}
declare -a stage_times=()

stage() {
  local name=$1
  shift
  local start=$SECONDS
  echo "== $name"
  "$@"
  stage_times+=("$(printf '%-28s %5ds' "$name" $((SECONDS - start)))")
}

configure_release() {
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKLOV_WERROR=ON
}
configure_sanitize() {
  CC=clang-19 CXX=clang++-19 cmake -S . -B build/sanitize -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKLOV_WERROR=ON -DKLOV_SANITIZE=ON \
    -DKLOV_FUZZ=ON -DKLOV_BENCH=OFF
}
run_fuzzers() {
  local corpus_root=$root/fuzz/corpus
  for target in build/sanitize/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    local name
    name=$(basename "$target")
    local work
    work=$(mktemp -d)
    local seeds=()
    [ -d "$corpus_root/$name" ] && seeds=("$corpus_root/$name")
    echo "-- $name"
    # Seeds stay untouched in the repository; new inputs go to a scratch folder.
    "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 \
      -artifact_prefix="$work/" "$work" "${seeds[@]}" 2>&1 | tail -n 2
    rm -rf "$work"
  done
}

stage "setup" bash scripts/setup.sh
stage "configure (release)" configure_release
stage "build (release)" cmake --build build/release -j "$jobs"
# The program's own tests open real windows: give them a display of their own.
on_display() { xvfb-run -a -s "-screen 0 1280x800x24" "$@"; }
stage "tests (release)" on_display ctest --test-dir build/release -j "$jobs" --output-on-failure
stage "configure (sanitize)" configure_sanitize
stage "build (sanitize)" cmake --build build/sanitize -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
# Readable stacks when a symbolizer is at hand.
if command -v llvm-symbolizer >/dev/null; then export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer); fi
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
stage "tests (sanitize)" on_display ctest --test-dir build/sanitize -j "$jobs" --output-on-failure -LE slow
stage "fuzz (${fuzz_seconds}s each)" run_fuzzers

echo "== stage times"
printf '%s\n' "${stage_times[@]}"
