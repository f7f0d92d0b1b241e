#!/usr/bin/env bash
# The shipped module in a real client, with no PC/SC service reachable:
# -I prints the library information, -L answers an error or no slots;
# neither may crash or hang.
set -uo pipefail
lib=$1

export PCSCLITE_CSOCK_NAME=$(mktemp -u /tmp/vort-no-pcscd.XXXXXX)
# A sanitizer build of the module needs its runtimes loaded first.
preload=$(ldd "$lib" | awk '/lib(asan|ubsan)\.so/ {print $3}' | paste -sd: -)
if [ -n "$preload" ]; then
  export LD_PRELOAD=$preload
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
fi

fail() { echo "FAIL: $*"; exit 1; }

# Runs pkcs11-tool; its output is left in $out.
run() {
  out=$(timeout 20 pkcs11-tool --module "$lib" "$@" 2>&1)
  local rc=$?
  echo "== pkcs11-tool $* (exit $rc)"
  echo "$out"
  [ "$rc" -lt 124 ] || fail "crashed or hung (exit $rc)"
}

run -I
grep -q 'Cryptoki version 2.20' <<<"$out" || fail "no Cryptoki version"
grep -q 'Library *VORT PKCS11 Library (ver 1.0)' <<<"$out" || fail "no library information"

run -L
grep -Eq 'CKR_FUNCTION_FAILED|No slots|Available slots' <<<"$out" || fail "no answer to the slot list"
