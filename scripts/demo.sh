#!/usr/bin/env bash
# Builds the module and shows it at work in a real PKCS#11 client: a private
# pcscd with one simulated token of each family in virtual readers, and
# pkcs11-tool on the shipped library. Leaves nothing running.
set -euo pipefail
cd "$(dirname "$0")/.."
module=build/default/libVORT_PKCS11.so

step() {
  echo
  echo "== $1"
  shift
  local status=0
  "$@" 2>&1 || status=$?
  [ "$status" -eq 0 ] || echo "(exit status $status)"
}

show() {
  step "Library information" pkcs11-tool --module "$module" -I
  step "Slots and their tokens: a national identity card, a KAZTOKEN, a JaCarta, an eToken 72K" \
    pkcs11-tool --module "$module" -L
  step "Mechanisms of the KAZTOKEN in slot 1" pkcs11-tool --module "$module" -M --slot 1
  step "Objects on the eToken 72K in slot 3" pkcs11-tool --module "$module" -O --slot 3
  # Login and signature come here once a driver exists: log in on its slot,
  # sign with its key (pkcs11-tool --login --pin ... --sign -m RSA-PKCS), read
  # its certificate (--read-object --type cert) and verify the signature with
  # openssl against the certificate's public key.
}

# Inside: run by the harness while the private pcscd and the tokens are up.
if [ "${1:-}" = --inside ]; then
  show
  exit 0
fi

scripts/deps.sh
echo "Building the module..."
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target VORT_PKCS11 vort_vpcd_bridge >/dev/null
export VORT_MODULE=$PWD/$module VORT_BRIDGE=$PWD/build/default/tests/e2e/vort_vpcd_bridge

echo "Starting a private pcscd with four simulated tokens..."
status=0
/usr/bin/python3 tests/e2e/harness.py serve idc kaztoken jacarta et72k -- "$0" --inside || status=$?
if [ "$status" -eq 77 ]; then
  echo "(pcscd cannot run here: showing the library alone)"
  step "Library information" pkcs11-tool --module "$module" -I
  status=0
fi
echo
echo "Stopped pcscd and the simulated tokens."
exit "$status"
