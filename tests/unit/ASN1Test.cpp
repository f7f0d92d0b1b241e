/*
 * Checks what parseASN1 leaves in its capture globals after walking a certificate: the encoded
 * serial, issuer and subject, and the two validity times with their types. The parse() helper runs
 * one walk over a tightly sized copy and snapshots the globals into a Fields value, because the
 * next walk overwrites them. The expected return value is 0 even for broken data, so the tests
 * judge a walk by which fields are filled and which stay empty. Expectations come from a separate
 * reading of ready certificates, from fixed octets, or from Parts, which assembles certificates by
 * hand so that one piece can be altered at a time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "CertReference.h"
#include "certutil/ASN1.h"

namespace {

Bytes captured(const uint8_t *buf, int32_t len) { return Bytes(buf, buf + len); }
// Taking the array by reference keeps its size of 13, so the copy needs no terminator and keeps
// zero octets. "150218093000Z" is exactly 13 characters and therefore compares equal to a plain
// literal.
std::string timeText(const char (&t)[13]) { return std::string(t, sizeof t); }

// The capture globals after one walk.
struct Fields {
    // Whole encoded items, tag and length octets included, so the serial 0x1001 is held as 02 02
    // 10 01. Empty means that nothing was captured.
    Bytes serial, issuer, subject;
    // 13 characters long even when no time was found; compare with kNoTime rather than testing for
    // empty.
    std::string notBefore, notAfter;
    // The tag number of the time item, or 0 when none was taken.
    uint8_t notBeforeType, notAfterType;
};

// Walks a copy of the data in a heap block of exactly its size, so that any
// read past the data is an AddressSanitizer error.
Fields parse(const Bytes &data, size_t n) {
    // Empty data becomes a null pointer with length 0, so parse(Bytes{}) also exercises that pair.
    std::unique_ptr<uint8_t[]> copy(n ? new uint8_t[n] : nullptr);
    if (n) std::memcpy(copy.get(), data.data(), n);
    EXPECT_EQ(parseASN1(copy.get(), static_cast<int32_t>(n)), 0);
    // Copied by value, so a Fields from an earlier walk can still be compared after later ones, as
    // the prefix test does.
    return {captured(ucSN, snLen),      captured(ucIssuer, isLen), captured(ucSubject, sjLen),
            timeText(notBefore),        timeText(notAfter),        notBeforeType,
            notAfterType};
}
Fields parse(const Bytes &data) { return parse(data, data.size()); }

// A time buffer as the walker leaves it: the first 13 content octets, zero-padded.
std::string timeBuffer(const std::string &content) {
    // For example "19991231235959.123Z" is cut to "1999123123595", and the 11 characters of
    // "1502180930Z" gain two zero octets.
    std::string t = content.substr(0, 13);
    t.resize(13, '\0');
    return t;
}

// The parentheses matter: with braces this would be a two-character string instead of thirteen
// zeros.
const std::string kNoTime(13, '\0');

void expectEmpty(const Fields &f) {
    EXPECT_TRUE(f.serial.empty());
    EXPECT_TRUE(f.issuer.empty());
    EXPECT_TRUE(f.subject.empty());
    EXPECT_EQ(f.notBefore, kNoTime);
    EXPECT_EQ(f.notAfter, kNoTime);
    EXPECT_EQ(f.notBeforeType, 0);
    EXPECT_EQ(f.notAfterType, 0);
}

// ------------------------------------------------------------ openssl certificates

class CertFields : public ::testing::TestWithParam<std::string> {};

TEST_P(CertFields, EqualOpensslReading) {
    const CertReference ref = certReference(GetParam());
    // An empty reference would agree with an empty capture, so the test stops here rather than
    // pass without having compared anything.
    ASSERT_FALSE(ref.serial.empty());
    ASSERT_NE(ref.issuer, ref.subject);  // a swapped capture would show

    const Fields f = parse(ref.der);
    EXPECT_EQ(f.serial, ref.serial);
    EXPECT_EQ(f.issuer, ref.issuer);
    EXPECT_EQ(f.subject, ref.subject);
    // The reference text goes through the same cut and padding as the walker's buffer, since a
    // GeneralizedTime with seconds is 15 characters long.
    EXPECT_EQ(f.notBefore, timeBuffer(ref.notBefore));
    EXPECT_EQ(f.notAfter, timeBuffer(ref.notAfter));
    EXPECT_EQ(f.notBeforeType, ref.notBeforeGeneralized ? ASN1_GENERALIZED_TIME : ASN1_UTC_TIME);
    EXPECT_EQ(f.notAfterType, ref.notAfterGeneralized ? ASN1_GENERALIZED_TIME : ASN1_UTC_TIME);
}

// Every prefix of a certificate (data that ends early): each field is
// either the full certificate's or empty, and nothing is read past the data.
TEST_P(CertFields, EveryPrefixGivesRightOrEmptyFields) {
    const Bytes der = readCert(GetParam());
    const Fields full = parse(der);
    // Starts at no data and includes the full length. A capture cut off by the end of the data
    // would be neither empty nor equal to the full one, and so fails below.
    for (size_t n = 0; n <= der.size(); ++n) {
        SCOPED_TRACE(n);
        const Fields f = parse(der, n);
        if (!f.serial.empty()) {
            EXPECT_EQ(f.serial, full.serial);
        }
        if (!f.issuer.empty()) {
            EXPECT_EQ(f.issuer, full.issuer);
        }
        if (!f.subject.empty()) {
            EXPECT_EQ(f.subject, full.subject);
        }
        // An unset time is thirteen zeros and not an empty string, hence the different test from
        // the one for the byte fields.
        if (f.notBefore != kNoTime) {
            EXPECT_EQ(f.notBefore, full.notBefore);
        }
        if (f.notAfter != kNoTime) {
            EXPECT_EQ(f.notAfter, full.notAfter);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(TestCerts, CertFields, ::testing::ValuesIn(kTestCerts));

TEST(CertFieldShapes, MatchWhatTheCertificatesWereMadeWith) {
    const Fields six = parse(readCert("six_attrs"));
    EXPECT_EQ(six.serial, (Bytes{0x02, 0x02, 0x10, 0x01}));
    // at() throws on an empty capture, which fails the test, where operator[] would read outside
    // the vector.
    EXPECT_EQ(six.issuer.at(0), 0x30);
    EXPECT_EQ(six.subject.at(0), 0x30);
    EXPECT_EQ(six.notBefore, "150218093000Z");
    EXPECT_EQ(six.notAfter, "250217093000Z");

    const Fields v1 = parse(readCert("v1"));
    // A version 1 certificate has no version item, so the serial is the first item the walk meets
    // inside tbsCertificate.
    EXPECT_EQ(v1.serial, (Bytes{0x02, 0x02, 0x10, 0x04}));
    EXPECT_EQ(v1.issuer, six.issuer);
    EXPECT_EQ(v1.notBefore, "990615000000Z");

    // C and CN only in the issuer: the dates and the subject are found all the same.
    const Fields two = parse(readCert("two_attrs"));
    EXPECT_EQ(two.subject, six.subject);
    EXPECT_EQ(two.notAfter, "250217093000Z");

    const Fields s20 = parse(readCert("serial20"));
    // 20 content octets plus the tag and one length octet make 22. The assertion also guards the
    // index below.
    ASSERT_EQ(s20.serial.size(), 22u);
    EXPECT_EQ(s20.serial[1], 20);

    const Fields gen = parse(readCert("gentime2051"));
    EXPECT_EQ(gen.notAfterType, ASN1_GENERALIZED_TIME);
    // The buffer ends after 13 characters, so the last digit of the seconds and the Z are missing.
    EXPECT_EQ(gen.notAfter, "2051010100000");

    const Fields longIssuer = parse(readCert("long_issuer"));
    // 0x82 announces two length octets, 01 0A, which is 266; with the four header octets the item
    // is 270 long.
    ASSERT_EQ(longIssuer.issuer.size(), 270u);
    EXPECT_EQ(Bytes(longIssuer.issuer.begin(), longIssuer.issuer.begin() + 4),
              (Bytes{0x30, 0x82, 0x01, 0x0A}));

    // The BER form captures its own indefinite-length items, end markers included.
    const Fields ber = parse(readCert("indefinite"));
    EXPECT_EQ(ber.serial, six.serial);
    // Guards the iterator ranges below, which take two octets off both ends.
    ASSERT_GE(ber.issuer.size(), 4u);
    EXPECT_EQ(Bytes(ber.issuer.begin(), ber.issuer.begin() + 2), (Bytes{0x30, 0x80}));
    EXPECT_EQ(Bytes(ber.issuer.end() - 2, ber.issuer.end()), (Bytes{0x00, 0x00}));
    // Without the 30 80 header and the 00 00 marker, the content must equal that of the definite
    // form, whose header is also two octets long.
    EXPECT_EQ(Bytes(ber.issuer.begin() + 2, ber.issuer.end() - 2),
              Bytes(six.issuer.begin() + 2, six.issuer.end()));
    EXPECT_EQ(ber.notBefore, six.notBefore);
    EXPECT_EQ(ber.notAfter, six.notAfter);
}

TEST(CertFieldShapes, NothingCarriesOverFromTheCallBefore) {
    // Fills the globals with longer captures and another serial, so that anything left over would
    // show in the short walk that follows.
    parse(readCert("six_attrs"));
    const Bytes v1 = readCert("v1");
    const Fields f = parse(v1, 20);  // serial only
    EXPECT_EQ(f.serial, (Bytes{0x02, 0x02, 0x10, 0x04}));
    EXPECT_TRUE(f.issuer.empty());
    EXPECT_TRUE(f.subject.empty());
    EXPECT_EQ(f.notBefore, kNoTime);
    EXPECT_EQ(f.notAfterType, 0);

    expectEmpty(parse(Bytes{}));
    parse(readCert("six_attrs"));
    EXPECT_EQ(parseASN1(nullptr, 100), 0);
    expectEmpty(parse(Bytes{}));
    parse(readCert("six_attrs"));
    // The temporary certificate lives until the end of the full expression, so the pointer stays
    // valid during the call.
    EXPECT_EQ(parseASN1(readCert("six_attrs").data(), -1), 0);
    // Read straight from the globals, because parse() would run another walk and hide what the
    // call with the negative length left behind.
    EXPECT_EQ(isLen + snLen + sjLen, 0);
}

// ------------------------------------------------------------ hand-made certificates

const Bytes kSigAlg = tlv(0x30, tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}) +
                                    tlv(0x05, {}));

// One name attribute as SET, SEQUENCE, OID 2.5.4.type and UTF8String. attribute(6, "KZ") gives 31
// 0B 30 09 06 03 55 04 06 0C 02 4B 5A. The type must stay below 0x80 to fit one OID octet.
Bytes attribute(uint8_t type, const std::string &value) {
    return tlv(0x31, tlv(0x30, tlv(0x06, {0x55, 0x04, type}) + tlv(0x0C, text(value))));
}

// The text is not checked, so tests can also build times of unusual length.
Bytes utc(const std::string &t) { return tlv(0x17, text(t)); }
Bytes generalized(const std::string &t) { return tlv(0x18, text(t)); }

// The pieces of a certificate, each already encoded. A test can replace one with arbitrary octets,
// even malformed ones, and the enclosing lengths are worked out afresh whenever tbs() or cert() is
// called.
struct Parts {
    Bytes version = tlv(0xA0, tlv(0x02, {0x02}));
    Bytes serial = tlv(0x02, {0x10, 0x01});
    Bytes signature = kSigAlg;
    // Differs from the subject in its last attribute, so that swapped captures would be noticed.
    Bytes issuer = tlv(0x30, attribute(6, "KZ") + attribute(3, "Issuer"));
    // expectParts() repeats these two dates as literals; a test that changes them has to compare
    // the times itself.
    Bytes validity = tlv(0x30, utc("150218093000Z") + utc("250217093000Z"));
    Bytes subject = tlv(0x30, attribute(6, "KZ") + attribute(3, "Holder"));
    Bytes rest = tlv(0x30, kSigAlg + tlv(0x03, {0x00, 0x01, 0x02}));  // stands in for the key

    Bytes tbs() const { return tlv(0x30, version + serial + signature + issuer + validity + subject + rest); }
    Bytes cert() const { return tlv(0x30, tbs() + kSigAlg + tlv(0x03, {0x00, 0xAA, 0xBB})); }
};

// Compares the byte fields with the encoded pieces, so length forms and end markers must be kept
// as they were built.
void expectParts(const Fields &f, const Parts &p) {
    EXPECT_EQ(f.serial, p.serial);
    EXPECT_EQ(f.issuer, p.issuer);
    EXPECT_EQ(f.subject, p.subject);
    EXPECT_EQ(f.notBefore, "150218093000Z");
    EXPECT_EQ(f.notAfter, "250217093000Z");
}

TEST(HandMadeCertificates, FieldsTakenByStructure) {
    Parts p;
    expectParts(parse(p.cert()), p);

    Parts v1;
    v1.version.clear();
    expectParts(parse(v1.cert()), v1);

    Parts many;  // nine name attributes, of kinds that no counting would expect
    many.issuer = tlv(0x30, attribute(6, "KZ") + attribute(8, "S") + attribute(7, "L") +
                                attribute(10, "O") + attribute(11, "U") + attribute(11, "U2") +
                                attribute(12, "T") + attribute(42, "G") + attribute(3, "CN"));
    // An empty name is still an item: the capture must be 30 00, not an empty field.
    many.subject = tlv(0x30, Bytes{});
    expectParts(parse(many.cert()), many);

    Parts params;  // constructed algorithm parameters with INTEGERs in them
    // The INTEGERs 5 and 7 lie where a search by tag alone could take them for a serial.
    params.signature = tlv(0x30, tlv(0x06, {0x2A, 0x03}) + tlv(0x30, tlv(0x02, {0x05}) + tlv(0x02, {0x07})));
    expectParts(parse(params.cert()), params);

    Parts nonMinimal;  // long forms kept exactly as read
    // Two length octets, 00 02, where one would do. The issuer below spells its length 4 with four
    // octets, the longest form these tests expect to be accepted.
    nonMinimal.serial = {0x02, 0x82, 0x00, 0x02, 0x10, 0x01};
    nonMinimal.issuer = Bytes{0x30, 0x84, 0x00, 0x00, 0x00, 0x04} + Bytes{0x31, 0x02, 0x30, 0x00};
    expectParts(parse(nonMinimal.cert()), nonMinimal);
}

TEST(HandMadeCertificates, IndefiniteLengthsAnywhere) {
    Parts p;
    p.issuer = indefinite(0x30, indefinite(0x31, indefinite(0x30, tlv(0x06, {0x55, 0x04, 0x03}) +
                                                                      tlv(0x0C, text("CA")))));
    p.validity = indefinite(0x30, utc("150218093000Z") + utc("250217093000Z"));
    p.subject = indefinite(0x30, attribute(3, "Holder"));
    p.signature = indefinite(0x30, tlv(0x06, {0x2A, 0x03}) + tlv(0x05, {}));
    Bytes tbs = indefinite(0x30, p.version + p.serial + p.signature + p.issuer + p.validity +
                                     p.subject + p.rest);
    // The outer item has no signature value here; the fields must be found without it.
    expectParts(parse(indefinite(0x30, tbs + kSigAlg)), p);

    // Deep but well-formed nesting inside the issuer: too long to keep, and
    // the walk goes on to the validity and the subject.
    Bytes deep = attribute(3, "CA");
    // Each pass adds four octets, 30 80 in front and 00 00 behind, so the issuer grows to 8205
    // octets, far over the 1024 that a capture can hold.
    for (int i = 0; i < 2048; ++i) deep = indefinite(0x30, deep);
    p = Parts{};
    p.issuer = deep;
    const Fields f = parse(p.cert());
    EXPECT_TRUE(f.issuer.empty());
    EXPECT_EQ(f.serial, p.serial);
    EXPECT_EQ(f.subject, p.subject);
    EXPECT_EQ(f.notAfter, "250217093000Z");
}

TEST(HandMadeCertificates, CapturesThatDoNotFitAreDropped) {
    struct Case {
        const char *name;
        Parts parts;
        bool serialKept, issuerKept, subjectKept;
    };
    // Returns the default Parts with one change applied, so a case differs from a good certificate
    // in a single item.
    auto with = [](auto set) {
        Parts p;
        set(p);
        return p;
    };
    auto name = [](size_t total) {  // a Name item of exactly `total` octets (four long headers)
        // The 21 octets are four headers of four octets each plus the five-octet OID item; for
        // 1024 the value is 1003 long. This holds only while the value has at least 256 octets,
        // since shorter lengths take smaller headers, and the check below catches a wrong total.
        const Bytes value(total - 21, 'x');
        Bytes n = tlv(0x30, tlv(0x31, tlv(0x30, tlv(0x06, {0x55, 0x04, 0x03}) + tlv(0x0C, value))));
        EXPECT_EQ(n.size(), total);
        return n;
    };
    // The limits count the header: 62 content octets make a serial of 64, which fits, and 63 make
    // 65, which does not.
    const Case cases[] = {
        {"serial of 64", with([](Parts &p) { p.serial = tlv(0x02, Bytes(62, 0x11)); }), true, true, true},
        {"serial of 65", with([](Parts &p) { p.serial = tlv(0x02, Bytes(63, 0x11)); }), false, true, true},
        {"issuer of 1024", with([&](Parts &p) { p.issuer = name(1024); }), true, true, true},
        {"issuer of 1025", with([&](Parts &p) { p.issuer = name(1025); }), true, false, true},
        {"subject of 1025", with([&](Parts &p) { p.subject = name(1025); }), true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Fields f = parse(c.parts.cert());
        // A capture that is too long must come back empty, not cut short, while the items after it
        // are still read.
        EXPECT_EQ(f.serial, c.serialKept ? c.parts.serial : Bytes{});
        EXPECT_EQ(f.issuer, c.issuerKept ? c.parts.issuer : Bytes{});
        EXPECT_EQ(f.subject, c.subjectKept ? c.parts.subject : Bytes{});
        EXPECT_EQ(f.notAfter, "250217093000Z");
    }
}

TEST(HandMadeCertificates, TimesOfOtherLengths) {
    Parts p;
    p.validity = tlv(0x30, generalized("19991231235959.123Z") + utc("1502180930Z"));
    const Fields f = parse(p.cert());
    EXPECT_EQ(f.notBefore, "1999123123595");
    EXPECT_EQ(f.notBeforeType, ASN1_GENERALIZED_TIME);
    EXPECT_EQ(f.notAfter, timeBuffer("1502180930Z"));
    EXPECT_EQ(f.notAfterType, ASN1_UTC_TIME);
    EXPECT_EQ(f.subject, p.subject);
}

// ------------------------------------------------------------ hostile inputs

TEST(HostileInputs, LengthFieldsOfFiveOrMoreOctets) {
    const Bytes six = readCert("six_attrs");
    const CertReference ref = certReference("six_attrs");
    // Finds the issuer by its encoded octets. The octet after its tag is the length octet that the
    // loop overwrites.
    const size_t issuerAt = std::search(six.begin(), six.end(), ref.issuer.begin(), ref.issuer.end()) - six.begin();
    // The low seven bits give the number of length octets that follow, so this runs from 5 (0x85)
    // to 127 (0xFF).
    for (int first = 0x85; first <= 0xFF; ++first) {
        SCOPED_TRACE(first);
        Bytes top = six;
        top[1] = static_cast<uint8_t>(first);
        expectEmpty(parse(top));

        Bytes atIssuer = six;
        atIssuer[issuerAt + 1] = static_cast<uint8_t>(first);
        const Fields f = parse(atIssuer);
        // The serial comes before the damaged length and is kept; from the issuer on the walk
        // cannot tell where items end.
        EXPECT_EQ(f.serial, ref.serial);
        EXPECT_TRUE(f.issuer.empty());
        EXPECT_TRUE(f.subject.empty());
    }
}

TEST(HostileInputs, HugeAndOverlongLengths) {
    // Values around the limit of int32_t: 0x7FFFFFFF is its maximum, so adding a position to it
    // would overflow, and the other two turn negative when stored in one.
    const Bytes huge[] = {{0x80, 0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF}, {0x7F, 0xFF, 0xFF, 0xFF}};
    for (const Bytes &len : huge) {
        const Bytes header = Bytes{0x84} + len;
        // At the top, the walk reads what the data holds.
        Parts p;
        Bytes top = Bytes{0x30} + header + p.tbs();
        expectParts(parse(top), p);
        // Items that claim more than the data: not taken, and the walk stops.
        Parts q;
        q.issuer = Bytes{0x30} + header + attribute(3, "CA");
        const Fields f = parse(q.cert());
        EXPECT_EQ(f.serial, q.serial);
        EXPECT_TRUE(f.issuer.empty());
        EXPECT_TRUE(f.subject.empty());
        q = Parts{};
        q.serial = Bytes{0x02} + header + Bytes{0x01};
        // The serial is the first field captured, so when its length is refused nothing after it
        // is taken either.
        expectEmpty(parse(q.cert()));
    }
}

TEST(HostileInputs, DeepNestingAndLongIdentifiers) {
    Bytes openOnly;
    // 4096 octets that open 2048 indefinite items and contain no end marker.
    for (int i = 0; i < 2048; ++i) openOnly.insert(openOnly.end(), {0x30, 0x80});
    expectEmpty(parse(openOnly));

    Bytes definite = tlv(0x02, {0x01});
    for (int i = 0; i < 2048; ++i) definite = tlv(0x30, definite);
    // The INTEGER at the centre must not be taken as a serial, because it is not at the serial's
    // place in a certificate.
    expectEmpty(parse(definite));

    Parts p;  // the issuer opens 2048 levels and never closes them
    p.issuer = openOnly;
    const Fields f = parse(p.cert());
    EXPECT_EQ(f.serial, p.serial);
    EXPECT_TRUE(f.issuer.empty());

    Parts oid;  // a 40-octet OBJECT IDENTIFIER in the algorithm and in the issuer
    // The high bit marks an OID octet as continued, so the last octet is set to 0x01 to end the
    // number.
    Bytes arcs(40, 0x81);
    arcs.back() = 0x01;
    oid.signature = tlv(0x30, tlv(0x06, arcs));
    oid.issuer = tlv(0x30, tlv(0x31, tlv(0x30, tlv(0x06, arcs) + tlv(0x0C, text("x")))));
    expectParts(parse(oid.cert()), oid);

    Parts highTag;  // high tag numbers skipped inside an indefinite item, too long ones refused
    // 1F announces a tag number in the following octets: 81 01 is 129, then comes length 1 and one
    // zero octet of content. Misreading this header would shift where the 00 00 end marker is
    // expected. The refused form below uses five number octets.
    highTag.issuer = indefinite(0x30, Bytes{0x1F, 0x81, 0x01, 0x01, 0x00});
    expectParts(parse(highTag.cert()), highTag);
    highTag.issuer = indefinite(0x30, Bytes{0x1F, 0x81, 0x81, 0x81, 0x81, 0x01, 0x01, 0x00});
    EXPECT_TRUE(parse(highTag.cert()).issuer.empty());
}

TEST(HostileInputs, MalformedStructure) {
    struct Case {
        const char *name;
        Bytes data;
        bool serialKept, issuerKept;
    };
    const Parts p;
    const Bytes good = p.cert();
    auto cert = [](auto set) {
        Parts q;
        set(q);
        return q.cert();
    };
    // In the case "issuer past tbsCertificate" the issuer claims 127 octets. The 200 zeros behind
    // tbsCertificate mean that the data does hold that many, so the item must be refused by the
    // end of its parent, not by the end of the data.
    const Case cases[] = {
        {"not a SEQUENCE", Bytes{0x31} + Bytes(good.begin() + 1, good.end()), false, false},
        {"no tbsCertificate", tlv(0x30, p.serial + p.issuer), false, false},
        {"no serial", cert([](Parts &q) { q.serial = tlv(0x04, {0x01}); }), false, false},
        {"indefinite primitive",
         cert([](Parts &q) { q.serial = {0x02, 0x80, 0x01, 0x00, 0x00}; }), false, false},
        {"end marker with content",
         cert([](Parts &q) { q.issuer = Bytes{0x30, 0x80, 0x00, 0x01, 0x00}; }), true, false},
        {"issuer past tbsCertificate",
         tlv(0x30, tlv(0x30, p.version + p.serial + p.signature + Bytes{0x30, 0x7F} +
                                 attribute(3, "x")) +
                       Bytes(200, 0x00)),
         true, false},
        {"time of another type",
         cert([](Parts &q) { q.validity = tlv(0x30, tlv(0x13, text("x")) + utc("1")); }), true,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Fields f = parse(c.data);
        EXPECT_EQ(f.serial, c.serialKept ? p.serial : Bytes{});
        EXPECT_EQ(f.issuer, c.issuerKept ? p.issuer : Bytes{});
        // No case has a flag for the subject or notAfter: the faults all lie before the subject
        // and no later than the first time, and the walk must not resume after them.
        EXPECT_TRUE(f.subject.empty());
        EXPECT_EQ(f.notAfter, kNoTime);
    }
}

}  // namespace
