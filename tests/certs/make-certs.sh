#!/usr/bin/env bash
# Makes the test certificates (DER, committed beside this script) with the
# openssl command line: fixed serials, dates and names, fresh keys on every
# run. Beside each NAME.der it writes NAME.asn1, `openssl asn1parse` of it,
# the reading the tests check the walker against. Also refreshes the seed
# corpora of the fuzz targets.
#
#   six_attrs       v3, issuer C ST L O OU CN, UTCTime validity
#   two_attrs       v3, issuer C CN only
#   email_issuer    v3, issuer with an emailAddress attribute
#   v1              version 1 (no version field), validity 1999 to 2049
#   serial20        v3, 20-byte serial number
#   gentime2051     v3, notAfter in 2051 (a GeneralizedTime)
#   long_issuer     v3, issuer header 30 82 01 0A, 3072-bit key (about 1200 bytes)
#   indefinite      six_attrs re-encoded in BER: Certificate, tbsCertificate,
#                   issuer, validity and subject of indefinite length
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
corpus=$here/../fuzz/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

holder="/C=KZ/ST=Astana Region/L=Astana/O=Holder Org/OU=Holder Unit/CN=Holder Name"
six="/C=KZ/ST=Almaty Region/L=Almaty/O=Test Org/OU=Test Unit/CN=Test CA Six"

# make_ca NAME DN
make_ca() {
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -subj "$2" -days 36500 \
        -out "$1.pem" 2>/dev/null
}

# issue OUT CA SERIAL_HEX START END V3(yes|no) [KEY_BITS]
issue() {
    local out=$1 ca=$2 serial=$3 start=$4 end=$5 v3=$6 bits=${7:-2048}
    rm -rf db && mkdir db && : >db/index.txt && echo "$serial" >db/serial
    openssl req -new -newkey "rsa:$bits" -nodes -keyout leaf.key -subj "$holder" -out leaf.csr \
        2>/dev/null
    local ext=()
    [ "$v3" = yes ] && ext=(-extensions v3)
    openssl ca -batch -config "$here/ca.cnf" -cert "$ca.pem" -keyfile "$ca.key" -in leaf.csr \
        -preserveDN -notext -startdate "$start" -enddate "$end" "${ext[@]}" -out leaf.pem \
        2>/dev/null
    openssl x509 -in leaf.pem -outform DER -out "$here/$out.der"
}

make_ca six "$six"
make_ca two "/C=KZ/CN=Test CA Two"
make_ca mail "$six/emailAddress=ca@example.test"
# Attribute values chosen so that the issuer's content is 266 octets.
make_ca long "/C=KZ/ST=$(printf 'S%.0s' {1..40})/L=$(printf 'L%.0s' {1..40})/O=$(printf 'O%.0s' {1..40})/OU=$(printf 'U%.0s' {1..40})/CN=$(printf 'N%.0s' {1..38})"

issue six_attrs six 1001 150218093000Z 250217093000Z yes
issue two_attrs two 1002 150218093000Z 250217093000Z yes
issue email_issuer mail 1003 150218093000Z 250217093000Z yes
issue v1 six 1004 990615000000Z 491231235959Z no
issue serial20 six 5A0102030405060708090A0B0C0D0E0F10111213 150218093000Z 250217093000Z yes
issue gentime2051 six 1006 150218093000Z 20510101000000Z yes
issue long_issuer long 1007 150218093000Z 250217093000Z yes 3072

# Lines "offset depth headerLength length" of openssl's reading of a DER file.
items() {
    openssl asn1parse -inform DER -in "$1" |
        sed -E 's/^ *([0-9]+):d=([0-9]+) +hl=([0-9]+) +l= *([0-9]+).*/\1 \2 \3 \4/'
}
hexof() { od -An -v -tx1 "$1" | tr -d ' \n'; }
# The hex of octets [offset, offset + length) of hex string $1.
slice() { echo "${1:$(($2 * 2)):$(($3 * 2))}"; }
# The SEQUENCE item $1 (hex, header $2 octets) in the indefinite form.
indefinite() { echo "3080${1:$(($2 * 2))}0000"; }

# Re-encode six_attrs in BER.
der=$here/six_attrs.der
hex=$(hexof "$der")
tbs="" rest="" top=0 child=0
while read -r off depth hl len; do
    item=$(slice "$hex" "$off" $((hl + len)))
    if [ "$depth" = 1 ]; then
        top=$((top + 1))
        [ "$top" = 1 ] || rest+=$item  # signature algorithm and value
    elif [ "$depth" = 2 ] && [ "$top" = 1 ]; then
        child=$((child + 1))
        # version, serial, signature, issuer, validity, subject, key, extensions
        case $child in 4 | 5 | 6) item=$(indefinite "$item" "$hl") ;; esac
        tbs+=$item
    fi
done < <(items "$der")
ber="30803080${tbs}0000${rest}0000"
printf '%b' "$(sed 's/../\\x&/g' <<<"$ber")" >"$here/indefinite.der"
openssl asn1parse -inform DER -in "$here/indefinite.der" >/dev/null

# The issuer of long_issuer must start 30 82 01 0A.
[ "$(slice "$(hexof "$here/long_issuer.der")" "$(items "$here/long_issuer.der" |
    awk '$2 == 2 { if (++n == 4) print $1 }')" 4)" = 3082010a ]

# openssl's reading of each certificate, which the tests compare against.
for f in "$here"/*.der; do
    openssl asn1parse -inform DER -in "$f" >"${f%.der}.asn1"
done

# Seed corpora: the certificates (the ungzip target compresses its input itself).
mkdir -p "$corpus/asn1" "$corpus/ungzip_asn1"
for f in "$here"/*.der; do
    name=$(basename "$f" .der)
    cp "$f" "$corpus/asn1/$name"
    cp "$f" "$corpus/ungzip_asn1/$name"
done
# and a few hostile shapes for the walker.
printf '%b' "$(printf '\\x30\\x80%.0s' {1..1000})" >"$corpus/asn1/open_nesting"
printf '\x30\x85\x01\x02\x03\x04\x05' >"$corpus/asn1/length_of_five_octets"
printf '\x30\x84\x80\x00\x00\x00\x30\x84\xff\xff\xff\xff\x02\x01\x01' >"$corpus/asn1/length_2g"
head -c 300 "$here/six_attrs.der" >"$corpus/asn1/cut_in_issuer"
echo "certificates and corpora written"
