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

# The simulated eToken 72K's user PIN (a test token, not a secret).
demo_pin=${VORT_DEMO_PIN:-12345678}

# Log in on the eToken 72K, sign with its RSA key on the card, read its
# certificate and verify the signature with openssl against its public key.
sign_and_verify() {
  local work
  work=$(mktemp -d)
  printf 'Hello from the token\n' >"$work/data"
  step "Login and an RSA signature made on the eToken 72K" \
    pkcs11-tool --module "$module" --slot 3 --login --pin "$demo_pin" \
    --sign --mechanism RSA-PKCS --id 00 -i "$work/data" -o "$work/sig"
  step "Its certificate, read from the token" \
    pkcs11-tool --module "$module" --slot 3 --read-object --type cert --id 00 -o "$work/cert.der"
  if [ -s "$work/sig" ] && [ -s "$work/cert.der" ]; then
    openssl x509 -inform der -in "$work/cert.der" -noout -subject
    openssl x509 -inform der -in "$work/cert.der" -pubkey -noout >"$work/pub.pem"
    step "The signature checked by openssl against the certificate's key" \
      openssl pkeyutl -verify -pubin -inkey "$work/pub.pem" -in "$work/data" -sigfile "$work/sig"
  fi
  rm -rf "$work"
}

show() {
  step "Library information" pkcs11-tool --module "$module" -I
  step "Slots and their tokens: a national identity card, a KAZTOKEN, a JaCarta, an eToken 72K" \
    pkcs11-tool --module "$module" -L
  step "Mechanisms of the KAZTOKEN in slot 1" pkcs11-tool --module "$module" -M --slot 1
  step "Objects on the eToken 72K in slot 3" pkcs11-tool --module "$module" -O --slot 3
  sign_and_verify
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
