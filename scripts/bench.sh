#!/usr/bin/env bash
# The benchmark: per token family, the card commands (APDUs, counted by the
# bridges' taps) and the median time through a private pcscd of the first
# session and listing, C_FindObjects after C_GetSlotList, signing right
# after a signature on another token, and C_Sign beside a bare PC/SC replay
# of the same commands, bare and inside one transaction. Needs root, as the
# end-to-end tests do. Not a test: it prints, it does not judge.
#
#   scripts/bench.sh [SAMPLES]     # default 51 samples a row
set -euo pipefail
cd "$(dirname "$0")/.."

samples=${1:-51}
cmake --preset default >/dev/null
cmake --build --preset default -j8 --target VORT_PKCS11 vort_vpcd_bridge vort_bench >/dev/null
build=build/default
VORT_E2E_TAP=1 VORT_BRIDGE=$build/tests/e2e/vort_vpcd_bridge \
  python3 tests/e2e/harness.py serve idc kaztoken jacarta et72k -- \
  sh -c 'exec "$0" --module "$1" --taps "$VORT_E2E_STACK_DIR" --samples "$2"' \
  "$build/tests/e2e/vort_bench" "$build/libVORT_PKCS11.so" "$samples"
