#!/usr/bin/env bash
# Runs every test: the in-process suite, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the fuzz targets
# over their corpora (clang).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
jobs=$(nproc)

run_preset() {
  local preset=$1
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_preset default
run_preset sanitize
run_preset fuzz
