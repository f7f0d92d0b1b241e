#!/usr/bin/env bash
# Builds the module and shows it at work in a real PKCS#11 client.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target VORT_PKCS11 >/dev/null
module=build/default/libVORT_PKCS11.so

echo "== Library information"
# pkcs11-tool -I also asks for the slot list, which fails without a PC/SC service.
pkcs11-tool --module "$module" -I || true
echo "== Slots"
pkcs11-tool --module "$module" -L || true
