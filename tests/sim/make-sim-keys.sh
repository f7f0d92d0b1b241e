#!/usr/bin/env bash
# Makes the simulators' built-in RSA keys and their self-signed certificates
# with the openssl command line, and writes them as C arrays into
# SimKeys.inc (compiled into the simulators: no simulator needs OpenSSL at
# run time). Fresh keys on every run; fixed names, serials and dates. Also
# writes ../unit/SimRsaReference.inc: openssl's SubjectPublicKeyInfo and
# PKCS#1 v1.5 signature for the first key, which the tests hold the
# simulators' own RSA against. Each family has a key of its own, so that a
# host that sees two tokens at once (ssh, a browser) does not take one
# token's key for the other's.
#
#   etoken72k    eToken 72K              CN=Test eToken                 1A2B3C4D  Almaty
#   jacarta      JaCarta                 CN=Test JaCarta                4A430001  Almaty
#   kaztoken     KAZTOKEN                CN=Test KAZTOKEN               4B5A0301  Astana
#   idcard-auth  identity card, set 0    CN=Test IDCard Authentication  1001      Astana
#   idcard-sign  identity card, set 1    CN=Test IDCard Signing         1002      Astana
#
# Every certificate: v3, issuer = subject (C ST L O OU CN), sha256WithRSA,
# valid 150218093000Z (UTCTime) to 20500217093000Z (GeneralizedTime), so
# hosts that check validity accept them; every key 2048 bits, e = 65537.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# C array NAME of the octets of file $2.
array() {
    echo "const uint8_t $1[] = {"
    od -An -v -tx1 "$2" | sed -E 's/ ([0-9a-f]{2})/0x\1, /g; s/, $/,/; s/^/   /'
    echo "};"
}

# make_key NAME SERIAL_HEX CITY CN: NAME.key (PKCS#1 DER) and NAME.cer (DER).
make_key() {
    local name=$1 serial=$2 city=$3 cn=$4
    rm -rf db && mkdir db && : >db/index.txt && echo "$serial" >db/serial
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:65537 \
        -out "$name.pem" 2>/dev/null
    openssl rsa -in "$name.pem" -traditional -outform DER -out "$name.key" 2>/dev/null
    openssl req -new -key "$name.pem" -subj "/C=KZ/ST=$city/L=$city/O=Test Org/OU=Test Unit/CN=$cn" \
        -out "$name.csr"
    openssl ca -batch -config "$here/../certs/ca.cnf" -extensions v3 -selfsign -keyfile "$name.pem" \
        -in "$name.csr" -preserveDN -notext -startdate 150218093000Z -enddate 20500217093000Z \
        -out "$name.crt" 2>/dev/null
    openssl verify -CAfile "$name.crt" "$name.crt" >/dev/null
    openssl x509 -in "$name.crt" -outform DER -out "$name.cer"
}

make_key etoken72k 1A2B3C4D Almaty "Test eToken"
make_key jacarta 4A430001 Almaty "Test JaCarta"
make_key kaztoken 4B5A0301 Astana "Test KAZTOKEN"
make_key idcard-auth 1001 Astana "Test IDCard Authentication"
make_key idcard-sign 1002 Astana "Test IDCard Signing"

names="etoken72k jacarta kaztoken idcard-auth idcard-sign"
ident() { sed -E 's/(^|-)([a-z])/\U\2/g' <<<"$1"; }
{
    echo "// The simulators' built-in keys (PKCS#1 RSAPrivateKey DER) and self-signed"
    echo "// certificates (DER). Written by make-sim-keys.sh; do not edit."
    for name in $names; do
        id=$(ident "$name")
        array "k${id}Key" "$name.key"
        array "k${id}Certificate" "$name.cer"
    done
    echo "const FixedKeyData kFixedKeys[] = {"
    for name in $names; do
        id=$(ident "$name")
        echo "    {\"$name\", k${id}Key, sizeof k${id}Key, k${id}Certificate, sizeof k${id}Certificate},"
    done
    echo "};"
} >"$here/SimKeys.inc"

# openssl's view of the eToken 72K key: its public key, and the PKCS#1 v1.5
# signature of a fixed message (as it stands, no digest).
message="signed by openssl for the simulators' RSA"
printf '%s' "$message" >message
openssl rsa -in etoken72k.pem -pubout -outform DER -out etoken72k.spki 2>/dev/null
openssl pkeyutl -sign -inkey etoken72k.pem -pkeyopt rsa_padding_mode:pkcs1 -in message -out etoken72k.sig
{
    echo "// openssl's SubjectPublicKeyInfo of the \"etoken72k\" key and its PKCS#1 v1.5"
    echo "// signature of kReferenceMessage. Written by ../sim/make-sim-keys.sh; do not edit."
    echo "const char kReferenceMessage[] = \"$message\";"
    array kReferencePublicKeyInfo etoken72k.spki
    array kReferenceSignature etoken72k.sig
} >"$here/../unit/SimRsaReference.inc"
echo "keys and certificates written"
