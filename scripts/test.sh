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
# Inputs longer than libFuzzer's default of 4,096 bytes, for the targets that need them.
declare -A fuzz_max_len=(
  [fuzz_address_sig]=8192      # a public key, a signature and a message
  [fuzz_peer_messages]=65536   # several frames, blocks among them
  [fuzz_rpc_connection]=65536  # a few requests with their bodies
)
# One line per target from libFuzzer's final figures: runs, coverage (edges, features),
# the corpus and what the run added to it, so a run that found nothing new or stopped
# early shows. A failing run prints the end of its log instead and stops the script.
fuzz_summary() {
  local name=$1 log=$2 seconds=$3
  local runs rate added status
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log")
  status=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  local cov ft corp
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")
  corp=$(sed -n 's/.* corp: \([^ ]*\).*/\1/p' <<<"$status")
  printf '%-24s %10s runs %7s/s  cov %6s  ft %7s  corpus %-12s +%s new  %3ds\n' \
    "$name" "${runs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "${added:-?}" "$seconds"
}
run_fuzzers() {
  local corpus_root=$root/fuzz/corpus
  for target in build/sanitize/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    local name
    name=$(basename "$target")
    local work
    work=$(mktemp -d)
    mkdir "$work/corpus"
    local seeds=()
    [ -d "$corpus_root/$name" ] && seeds=("$corpus_root/$name")
    local options=(-max_total_time="$fuzz_seconds" -print_final_stats=1 -artifact_prefix="$work/")
    [ -n "${fuzz_max_len[$name]:-}" ] && options+=(-max_len="${fuzz_max_len[$name]}")
    # Seeds stay untouched in the repository; new inputs go to a scratch folder.
    local start=$SECONDS status=0
    "$target" "${options[@]}" "$work/corpus" "${seeds[@]}" >"$work/log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
      echo "-- $name failed with status $status; its log and the input are in $work:"
      tail -n 60 "$work/log"
      return "$status"
    fi
    fuzz_summary "$name" "$work/log" $((SECONDS - start))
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
# Readable stacks: clang-19's own symbolizer (set-up installs it).
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
stage "tests (sanitize)" on_display ctest --test-dir build/sanitize -j "$jobs" --output-on-failure -LE slow
stage "fuzz (${fuzz_seconds}s each)" run_fuzzers

echo "== stage times"
printf '%s\n' "${stage_times[@]}"
