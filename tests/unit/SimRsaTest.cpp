// The simulators' RSA held against openssl's (the reference values
// make-sim-keys.sh saved) and against itself: key sizes, sign then verify
// with the public key read back out of the SubjectPublicKeyInfo, the raw
// private operation's bounds, the key bytes as they are saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sim/SimRsa.h"

using sim::Bytes;
namespace rsa = sim::rsa;

namespace {

#include "SimRsaReference.inc"

// One DER item: its tag and content; the items of a constructed content.
struct Item {
    uint8_t tag = 0;
    Bytes content;
};

// Splits one level of DER into its items; calling it again on an item's content goes one level
// deeper. Malformed input gives an empty list, and so does empty input, so callers check the
// number of items they expect.
std::vector<Item> items(const Bytes &der) {
    std::vector<Item> out;
    size_t at = 0;
    while (at + 2 <= der.size()) {
        Item item{der[at], {}};
        size_t len = der[at + 1];
        at += 2;
        // In the long form the low seven bits say how many length octets follow. For 0x82 0x01
        // 0x0A the count is 2 and the loop builds 0x010A, a length of 266.
        if (len >= 0x80) {
            size_t count = len - 0x80;
            // A count of 0 would be the indefinite form, which DER does not allow; more than four
            // length octets are beyond anything needed here.
            if (count == 0 || count > 4) return {};
            len = 0;
            while (count-- && at < der.size()) len = len << 8 | der[at++];
        }
        // Compared with what is left instead of adding len to at, so a huge length cannot wrap
        // around.
        if (len > der.size() - at) return {};
        item.content.assign(der.begin() + long(at), der.begin() + long(at + len));
        out.push_back(std::move(item));
        at += len;
    }
    // A single octet left over is too short for a tag and a length, so the whole input is
    // rejected, not just its tail.
    return at == der.size() ? out : std::vector<Item>{};
}

// Drops the zero octet DER puts before a number whose top bit is set, so 00 C1 becomes C1 and can
// be compared with a modulus. Zero itself comes out empty.
Bytes unsignedOf(const Item &integer) {
    Bytes n = integer.content;
    while (!n.empty() && n[0] == 0) n.erase(n.begin());
    return n;
}

struct PublicKey {
    // Big-endian and without leading zeros. Both stay empty when the key could not be read.
    Bytes n, e;
};

// n and e from a SubjectPublicKeyInfo, read the way a client reads it;
// empty when it is not an rsaEncryption key.
PublicKey readPublicKeyInfo(const Bytes &spki) {
    // Compared as one run of octets, parameters included, so the identifier with other parameters
    // is turned away too.
    const Bytes rsaEncryption{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
    auto top = items(spki);
    if (top.size() != 1 || top[0].tag != 0x30) return {};
    auto info = items(top[0].content);
    // The first octet of a BIT STRING counts the unused bits at its end. It has to be 0 here, and
    // the key proper starts right after it.
    if (info.size() != 2 || info[0].tag != 0x30 || info[0].content != rsaEncryption || info[1].tag != 0x03 ||
        info[1].content.empty() || info[1].content[0] != 0)
        return {};
    auto key = items(Bytes(info[1].content.begin() + 1, info[1].content.end()));
    if (key.size() != 1 || key[0].tag != 0x30) return {};
    auto numbers = items(key[0].content);
    if (numbers.size() != 2 || numbers[0].tag != 0x02 || numbers[1].tag != 0x02) return {};
    return {unsignedOf(numbers[0]), unsignedOf(numbers[1])};
}

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes bytes(const uint8_t *p, size_t n) { return Bytes(p, p + n); }

// 65537 in its shortest form, so it can be compared directly with what unsignedOf returns.
const Bytes kF4{0x01, 0x00, 0x01};
const Bytes kData = bytes("data the card signs");

const Bytes &referenceKey() { return rsa::fixed("etoken72k").key; }

// An empty needle counts as found in a non-empty haystack, so a caller should first make sure that
// the needle holds something.
bool contains(const Bytes &haystack, const Bytes &needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// ------------------------------------------------------------ against openssl

TEST(SimRsaTest, BuiltInKeyGivesOpensslsPublicKeyInfoAndSignature) {
    const Bytes message = bytes(kReferenceMessage);
    EXPECT_EQ(rsa::publicKeyInfo(referenceKey()), bytes(kReferencePublicKeyInfo, sizeof kReferencePublicKeyInfo));
    // PKCS#1 v1.5 signatures are deterministic: the same key signs the same octets.
    EXPECT_EQ(rsa::sign(referenceKey(), message), bytes(kReferenceSignature, sizeof kReferenceSignature));

    const PublicKey pub = readPublicKeyInfo(bytes(kReferencePublicKeyInfo, sizeof kReferencePublicKeyInfo));
    EXPECT_EQ(pub.n, rsa::modulus(referenceKey()));
    EXPECT_EQ(pub.e, kF4);
    EXPECT_TRUE(rsa::verify(pub.n, pub.e, message, bytes(kReferenceSignature, sizeof kReferenceSignature)));
}

// The validity of a certificate: its notBefore and notAfter items.
std::vector<Item> validityOf(const Bytes &certificate) {
    auto top = items(certificate);
    if (top.size() != 1) return {};
    auto parts = items(top[0].content);
    if (parts.size() != 3) return {};
    auto tbs = items(parts[0].content);  // version, serial, algorithm, issuer, validity, ...
    return tbs.size() > 4 ? items(tbs[4].content) : std::vector<Item>{};
}

TEST(SimRsaTest, EveryBuiltInKeyIs2048BitsOfItsOwnAndItsCertificateCarriesItsPublicKey) {
    std::vector<Bytes> seen;
    for (const char *name : {"etoken72k", "jacarta", "kaztoken", "idcard-auth", "idcard-sign"}) {
        SCOPED_TRACE(name);
        const rsa::Fixed &f = rsa::fixed(name);
        const Bytes n = rsa::modulus(f.key);
        ASSERT_EQ(n.size(), 256u);
        EXPECT_TRUE(n[0] & 0x80);
        EXPECT_EQ(rsa::publicExponent(f.key), kF4);
        // Hosts that see two tokens (ssh) drop a key they already have.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), n), 0);
        seen.push_back(n);
        ASSERT_FALSE(f.certificate.empty());
        EXPECT_EQ(f.certificate[0], 0x30);
        EXPECT_TRUE(contains(f.certificate, rsa::publicKeyInfo(f.key)));
        // Valid until 2050 (GeneralizedTime), so hosts that check validity take it.
        const auto validity = validityOf(f.certificate);
        ASSERT_EQ(validity.size(), 2u);
        EXPECT_EQ(validity[0].tag, 0x17);
        EXPECT_EQ(validity[0].content, bytes("150218093000Z"));
        EXPECT_EQ(validity[1].tag, 0x18);
        EXPECT_EQ(validity[1].content, bytes("20500217093000Z"));
        EXPECT_TRUE(rsa::verify(f.key, kData, rsa::sign(f.key, kData)));
    }
    EXPECT_TRUE(rsa::fixed("none").key.empty());
    EXPECT_TRUE(rsa::fixed("none").certificate.empty());
}

// ------------------------------------------------------------ generated keys

class GeneratedKeyTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(GeneratedKeyTest, SignsWhatItsPublicKeyVerifies) {
    const unsigned bits = GetParam();
    const Bytes key = rsa::generate(bits);
    ASSERT_FALSE(key.empty());
    const Bytes n = rsa::modulus(key);
    ASSERT_EQ(n.size(), bits / 8);
    EXPECT_TRUE(n[0] & 0x80);
    EXPECT_EQ(rsa::publicExponent(key), kF4);

    const PublicKey pub = readPublicKeyInfo(rsa::publicKeyInfo(key));
    EXPECT_EQ(pub.n, n);
    EXPECT_EQ(pub.e, kF4);

    const Bytes sig = rsa::sign(key, kData);
    ASSERT_EQ(sig.size(), bits / 8);
    EXPECT_TRUE(rsa::verify(pub.n, pub.e, kData, sig));
    EXPECT_FALSE(rsa::verify(pub.n, pub.e, bytes("other data"), sig));
    EXPECT_FALSE(rsa::verify(referenceKey(), kData, sig));
    EXPECT_NE(rsa::generate(bits), key);
}

TEST_P(GeneratedKeyTest, KeyBytesArePkcs1AndSignAgainOnceRestored) {
    const Bytes key = rsa::generate(GetParam());
    // RSAPrivateKey: version 0, n, e, d, p, q, dp, dq, qInv.
    auto top = items(key);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].tag, 0x30);
    auto numbers = items(top[0].content);
    ASSERT_EQ(numbers.size(), 9u);
    for (auto &number : numbers) {
        EXPECT_EQ(number.tag, 0x02);
        // Guards the access to the first octet on the next line.
        ASSERT_FALSE(number.content.empty());
        EXPECT_FALSE(number.content[0] & 0x80);  // positive
    }
    // Compared by its raw content, since unsignedOf would turn a zero into an empty string of
    // octets.
    EXPECT_EQ(numbers[0].content, Bytes{0x00});
    EXPECT_EQ(unsignedOf(numbers[1]), rsa::modulus(key));

    // The saved bytes are the whole key: a copy signs the same, and the
    // signature (made through p, q, dp, dq and qInv) verifies.
    const Bytes restored(key.begin(), key.end());
    EXPECT_EQ(rsa::sign(restored, kData), rsa::sign(key, kData));
    EXPECT_TRUE(rsa::verify(key, kData, rsa::sign(restored, kData)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, GeneratedKeyTest, ::testing::Values(1024u, 2048u));

TEST(SimRsaTest, GenerationRefusesSizesNoTokenUses) {
    EXPECT_TRUE(rsa::generate(0).empty());
    EXPECT_TRUE(rsa::generate(512).empty());
    // 1032 bits are 129 octets, which would leave each of two equal primes with 64 and a half.
    EXPECT_TRUE(rsa::generate(1032).empty());  // the primes come in whole octets
    EXPECT_TRUE(rsa::generate(8192).empty());
}

// ------------------------------------------------------------ the raw operation

TEST(SimRsaTest, PrivateOperationTakesTheBlockAsItStands) {
    const Bytes &key = referenceKey();
    const Bytes n = rsa::modulus(key);
    // The card signs a block the host padded: the same as signing the data.
    EXPECT_EQ(rsa::privateOp(key, rsa::pkcs1Type1(n.size(), kData)), rsa::sign(key, kData));

    // No padding is checked, and the result keeps the modulus size: 0^d and 1^d.
    Bytes block(n.size(), 0);
    EXPECT_EQ(rsa::privateOp(key, block), block);
    block.back() = 1;
    EXPECT_EQ(rsa::privateOp(key, block), block);
    block.assign(n.size(), 0x5A);
    block[0] = 0x02;
    auto out = rsa::privateOp(key, block);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), n.size());
}

TEST(SimRsaTest, PrivateOperationRefusesBlocksNotOfTheModulusSizeOrNotBelowIt) {
    const Bytes &key = referenceKey();
    const Bytes n = rsa::modulus(key);
    Bytes nMinus1 = n;
    --nMinus1.back();  // n is odd
    Bytes above = n;
    ++above.back();
    for (const Bytes &block : {Bytes(n.size() - 1, 1), Bytes(n.size() + 1, 0), n, above, Bytes(n.size(), 0xFF),
                               Bytes{}}) {
        SCOPED_TRACE(block.size());
        EXPECT_FALSE(rsa::privateOp(key, block));
    }
    EXPECT_TRUE(rsa::privateOp(key, nMinus1));
}

TEST(SimRsaTest, MalformedKeysGiveNothing) {
    const Bytes &good = referenceKey();
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes multiPrime = good;
    multiPrime[6] = 0x01;  // version 1: other primes follow
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes negative = good;
    negative[11] = 0x80;  // the modulus's leading zero octet
    for (const Bytes &key : {Bytes{}, truncated, trailing, multiPrime, negative, Bytes{0x30, 0x00}}) {
        SCOPED_TRACE(key.size());
        EXPECT_TRUE(rsa::modulus(key).empty());
        EXPECT_TRUE(rsa::publicKeyInfo(key).empty());
        EXPECT_FALSE(rsa::privateOp(key, Bytes(256, 0)));
        EXPECT_TRUE(rsa::sign(key, kData).empty());
        EXPECT_FALSE(rsa::verify(key, kData, rsa::sign(good, kData)));
    }
}

// ------------------------------------------------------------ padding and verification

TEST(SimRsaTest, Type1BlockLeavesAtLeastEightPaddingOctets) {
    const Bytes longest(256 - 11, 0xAB);
    const Bytes block = rsa::pkcs1Type1(256, longest);
    ASSERT_EQ(block.size(), 256u);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x01);
    EXPECT_EQ(std::count(block.begin() + 2, block.begin() + 10, 0xFF), 8);
    EXPECT_EQ(block[10], 0x00);
    EXPECT_TRUE(std::equal(longest.begin(), longest.end(), block.begin() + 11));

    EXPECT_TRUE(rsa::pkcs1Type1(256, Bytes(256 - 10, 0xAB)).empty());
    EXPECT_TRUE(rsa::pkcs1Type1(10, {}).empty());
    const Bytes empty = rsa::pkcs1Type1(128, {});
    ASSERT_EQ(empty.size(), 128u);
    EXPECT_EQ(empty.back(), 0x00);
    EXPECT_EQ(std::count(empty.begin(), empty.end(), 0xFF), 125);

    EXPECT_EQ(rsa::sign(referenceKey(), longest).size(), 256u);
    EXPECT_TRUE(rsa::sign(referenceKey(), Bytes(256 - 10, 0xAB)).empty());
}

TEST(SimRsaTest, VerificationRefusesAlteredOrMisshapenSignatures) {
    const Bytes &key = referenceKey();
    const Bytes n = rsa::modulus(key);
    const Bytes sig = rsa::sign(key, kData);
    ASSERT_TRUE(rsa::verify(n, kF4, kData, sig));

    Bytes flipped = sig;
    flipped[100] ^= 0x01;
    Bytes longer = sig;
    longer.insert(longer.begin(), 0x00);
    const Bytes shorter(sig.begin() + 1, sig.end());
    for (const Bytes &bad : {flipped, longer, shorter, n, Bytes{}}) EXPECT_FALSE(rsa::verify(n, kF4, kData, bad));
    EXPECT_FALSE(rsa::verify(n, Bytes{0x03}, kData, sig));
    // A modulus given with its DER leading zero is the same modulus.
    Bytes padded = n;
    padded.insert(padded.begin(), 0x00);
    EXPECT_TRUE(rsa::verify(padded, kF4, kData, sig));
    // A block the card signs without type 1 padding is no PKCS#1 signature.
    Bytes raw(n.size(), 0);
    raw.back() = 7;
    EXPECT_FALSE(rsa::verify(n, kF4, Bytes{0x07}, *rsa::privateOp(key, raw)));
}

// ------------------------------------------------------------ digests and random octets

std::string hexOf(const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) s += {digits[c >> 4], digits[c & 15]};
    return s;
}

TEST(SimRsaTest, DigestsOfTheTagThenTheParts) {
    // With no parts the digest covers the tag alone, so the published SHA-2 values for abc apply.
    EXPECT_EQ(hexOf(sim::sha256("abc", {})), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexOf(sim::sha512("abc", {})),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    const Bytes b{'b'}, c{'c'};
    // Tag and parts are joined without separators or lengths, so a followed by b and c digests
    // like abc. Callers who need different splits to give different digests must make the parts
    // unambiguous themselves.
    EXPECT_EQ(sim::sha256("a", {b, c}), sim::sha256("abc", {}));
    EXPECT_EQ(sim::sha512("", {bytes("ab"), c}), sim::sha512("abc", {}));
}

TEST(SimRsaTest, RandomOctetsDiffer) {
    const Bytes a = sim::randomBytes(32), b = sim::randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two equal runs of 32 random octets are so unlikely that equality would mean the source
    // repeats itself.
    EXPECT_NE(a, b);
    EXPECT_TRUE(sim::randomBytes(0).empty());
}

}  // namespace
