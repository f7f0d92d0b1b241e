#!/usr/bin/env bash
# Runs every test: the in-process suite, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the end-to-end tests of
# both builds, the stress test under ThreadSanitizer, the fuzz targets over
# their corpora (clang), then the suite built for Linux i386 and for
# Windows x64 and x86 (under wine).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
jobs=$(nproc)

# A failing test shows its output. Under wine a test program that fails is
# run once more: now and then wine fails a program it starts under load,
# and a test that fails for a reason of its own fails twice.
run_preset() {
  local preset=$1 start=$SECONDS retry=()
  [[ $preset == windows-* ]] && retry=(--repeat until-pass:2)
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs" -LE e2e --output-on-failure "${retry[@]}"
  echo "=== $preset: done in $((SECONDS - start)) s"
}

# The shipped module in pkcs11-tool and PyKCS11 through a private pcscd with
# virtual readers; skipped, with the reason, only where pcscd cannot run.
# The measurements of the uninstrumented build are shown.
run_e2e() {
  local preset=$1 report=build/$1/e2e-measurements.txt
  echo "=== $preset: end-to-end (pcscd, vpcd readers, pkcs11-tool, PyKCS11)"
  python3 tests/e2e/harness.py || true
  rm -f "$report"
  ctest --preset "$preset" -j "$jobs" -L e2e --output-on-failure
  if [ "$preset" = default ] && [ -f "$report" ]; then cat "$report"; fi
}

# The module and the stress program built with ThreadSanitizer (only what
# that test needs), the stress test run once through a private pcscd; pcscd
# and the bridges' peers are not instrumented.
run_tsan() {
  local start=$SECONDS
  echo "=== tsan: configure and build the module and the stress program"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs"
  echo "=== tsan: the stress test"
  TSAN_OPTIONS=second_deadlock_stack=1 ctest --preset tsan
  echo "=== tsan: done in $((SECONDS - start)) s"
}

# The Windows tests start a wine server for their prefix (see
# cmake/toolchains/wine-run.sh); it is ended when the run ends.
stop_wine() {
  [ -d build/wine-prefix ] || return 0
  WINEPREFIX="$PWD/build/wine-prefix" wineserver -k </dev/null >/dev/null 2>&1 || true
}
trap stop_wine EXIT

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_preset default
run_preset sanitize
run_e2e default
run_e2e sanitize
run_tsan
run_preset fuzz
run_preset linux-i386
run_preset windows-x64
run_preset windows-x86
