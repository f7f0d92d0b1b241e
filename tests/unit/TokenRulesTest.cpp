/*
 * Calls the rules shared by the token families directly, without a host or a card: handing out a
 * signature, choosing the target and compressing a certificate for import, and decompressing and
 * parsing a stored certificate into its attributes. The family is an argument of most rules, so
 * the tests loop over families and take the expected log text of each exit from one table. Import
 * also reads the object table and writes errors to the session entries; both are module globals
 * that the fixture builds and frees around each test. Templates for import are put together from
 * chained calls and laid out as PKCS#11 attributes just before the call.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "CertReference.h"
#include "ZlibFault.h"
#include "certutil/Gzip.h"
#include "pkcs11/VORT_PKCS11.h"
#include "support/DebugLog.h"
#include "support/GzipValue.h"
#include "certutil/ASN1.h"
#include "tokens/VORT_PKCS11_TokenRules.h"

namespace {

// The rules' exits that log a text.
enum Exit {
    // Row 0 of kTexts, which is null for every family, so a case with this exit expects an empty
    // log. A new exit needs its row at the same position in that table.
    None,
    LabelTooLong,
    IdWrongLength,
    UnknownType,
    Incomplete,
    GzipError,
    GzipTooLong,
    SignOk,
    SignTooSmall,
    UngzipError,
    GetCertOk,
    NotACertificate,
};

// A token family as the tests see it: the type code handed to the rules, a name for failure
// messages and its column of log texts.
struct Family {
    CK_ULONG type;
    const char *name;
    int column;  // in kTexts
};
const Family kET72K{TOKEN_TYPE_ET72K, "eToken 72K", 0};
const Family kJC{TOKEN_TYPE_JC, "JaCarta", 1};
const Family kKT{TOKEN_TYPE_KT, "KAZTOKEN", 2};
const Family kIDC{TOKEN_TYPE_IDC, "identity card", 3};
const Family *const kFamilies[] = {&kET72K, &kJC, &kKT, &kIDC};
// The families that store into containers chosen by a label or an id. The identity card is left
// out because it takes key references and refuses labels, which has a test of its own.
const Family *const kContainerFamilies[] = {&kET72K, &kJC, &kKT};

// The text of each exit (rows, in Exit order) in each family (columns:
// eToken 72K, JaCarta, KAZTOKEN, identity card); null where none is logged.
const char *const kTexts[][4] = {
    {nullptr, nullptr, nullptr, nullptr},
    {"EToken72K CreateObject CKA_LABEL len > 40 bytes", nullptr, nullptr, nullptr},
    {"EToken72K CreateObject CKA_ID len > 1 byte", nullptr, nullptr, nullptr},
    {"EToken72K CreateObject CreateObject unknown type: ", "JaCarta CreateObject unknown type: ",
     "KAZTOKEN CreateObject unknown type: ", "IDCard CreateObject unknown type:"},
    {"EToken72K CreateObject CKR_TEMPLATE_INCOMPLETE", "JaCarta CreateObject CKR_TEMPLATE_INCOMPLETE",
     "KAZTOKEN CreateObject CKR_TEMPLATE_INCOMPLETE", "IDCard CreateObject CKR_TEMPLATE_INCOMPLETE"},
    {nullptr, nullptr, "KAZTOKEN CreateObject gzip cert error ", "IDCard CreateObject gzip cert error "},
    {"EToken72K CreateObject error gzipped cert length ",
     "JaCarta CreateObject error gzipped cert length ",
     "KAZTOKEN CreateObject error gzipped cert length ",
     "IDCard CreateObject error gzipped cert length "},
    {"EToken72K Sign CKR_OK", "JaCarta Sign CKR_OK", "KAZTOKEN Sign CKR_OK", nullptr},
    {nullptr, "JaCarta Sign CKR_BUFFER_TOO_SMALL", nullptr, nullptr},
    {"EToken72K GetCertificate cert ungzip error ", "JaCarta GetCertificate cert ungzip error ",
     "KAZTOKEN GetCertificate cert ungzip error ", nullptr},
    {"EToken72K GetCertificate CKR_OK", "JaCarta GetCertificate CKR_OK",
     "KAZTOKEN GetCertificate CKR_OK", nullptr},
    {"CreateObject CKA_VALUE is no certificate, length ", "CreateObject CKA_VALUE is no certificate, length ",
     "CreateObject CKA_VALUE is no certificate, length ", "CreateObject CKA_VALUE is no certificate, length "},
};

const char *textOf(const Family &f, Exit e) { return kTexts[e][f.column]; }

// A null text counts as not logged, so a caller can compare the result with "the family has a
// text" and cover both kinds of family in one check.
bool logged(const char *text) { return text && debuglog::contains(text); }

// Stricter than logged: the line's whole text, its flag 1 and its number must fit, not just a part
// of the text.
bool loggedWith(const char *text, CK_ULONG number) {
    for (const auto &l : debuglog::lines())
        if (text && l.text == text && l.flag == 1 && l.number == number) return true;
    return false;
}

// A small object table and two sessions, set up directly.
class TokenRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        debuglog::clear();
        // Two sessions, used below as handles 1 and 2; handle 3 is then the first one beyond the
        // table.
        ASSERT_NE(VORT_NewSessionEntry(), nullptr);
        ASSERT_NE(VORT_NewSessionEntry(), nullptr);
        // The count must equal the number of entries allocated next, as the rules search the table
        // by it.
        ulObjCount = 4;
        // The zeroed memory gives the unused entry 1 an empty label, which the import case with an
        // empty label relies on.
        VORTObj = static_cast<VORT_OBJECT *>(std::calloc(ulObjCount, sizeof(VORT_OBJECT)));
        object(0, "Alpha", 0x05);
        VORTObj[1].hObject = OBJECT_HANDLE_UNUSED;  // holds no object: never matched
        // An id of 0xFF means that the object has no container, so a match on this label finds an
        // object but no container ID.
        object(2, "Beta", 0xFF);
        object(3, "Alpha", 0x07);  // same label later in the table
    }
    void TearDown() override {
        // The object table and the sessions are globals, so they must be gone before the next test
        // sets up its own.
        VORT_FreeObjects();
        VORT_FreeSessions(false);
    }
    static void object(CK_ULONG pos, const char *label, uint8_t id) {
        // Handles are the position plus one: entry 0 gets handle 1.
        VORTObj[pos].hObject = pos + 1;
        VORTObj[pos].objClass = CKO_CERTIFICATE;
        std::strcpy(VORTObj[pos].label, label);
        VORTObj[pos].id[0] = id;
    }
};

// ------------------------------------------------------------ (i) sign output

TEST_F(TokenRulesTest, SignOutput) {
    Bytes sig(64);
    // The bytes run from 1 to 64 and so never equal the 0xEE that fills the output buffer, which
    // makes a partial copy visible.
    for (size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<uint8_t>(i + 1);
    struct Case {
        const char *name;
        bool buffer;
        CK_ULONG len;
        CK_RV rv;
    };
    const Case cases[] = {
        {"length query", false, 0, CKR_OK},
        {"buffer too small", true, 32, CKR_BUFFER_TOO_SMALL},
        {"one byte short", true, 63, CKR_BUFFER_TOO_SMALL},
        {"buffer enough", true, 64, CKR_OK},
        {"buffer larger", true, 100, CKR_OK},
    };
    for (const Family *f : kFamilies) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(f->name) + " " + c.name);
            debuglog::clear();
            // The buffer is larger than any length passed in, so a write beyond the signature is
            // still inside it and can be checked.
            Bytes out(128, 0xEE);
            CK_ULONG len = c.len;
            EXPECT_EQ(VORT_SignOutput(f->type, sig.data(), 64, c.buffer ? out.data() : nullptr, &len), c.rv);
            // The length comes back as 64 in every case: after a copy, for a query without a
            // buffer and after a refusal, so the host can allocate and call again.
            EXPECT_EQ(len, 64u);
            // Only a successful call with a buffer copies; a length query and a refused call must
            // leave the buffer as it was.
            const bool copied = c.rv == CKR_OK && c.buffer;
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 64) == sig, copied);
            // The first byte behind the signature stays untouched even when the caller offers room
            // for 100.
            EXPECT_EQ(out[64], 0xEE);
            if (c.rv == CKR_OK) {
                // For a family without such a text both sides are false, so the check holds for it
                // too.
                EXPECT_EQ(logged(textOf(*f, SignOk)), textOf(*f, SignOk) != nullptr);
            } else {
                EXPECT_FALSE(logged(textOf(*f, SignOk)));
                EXPECT_EQ(logged(textOf(*f, SignTooSmall)), textOf(*f, SignTooSmall) != nullptr);
            }
            // True only for the identity card, which has neither text and must therefore log
            // nothing at all.
            if (!textOf(*f, SignOk) && !textOf(*f, SignTooSmall)) {
                EXPECT_TRUE(debuglog::lines().empty());
            }
        }
    }
}

// ------------------------------------------------------------ (ii) certificate import

// A template whose values it owns (copies stay valid: the attributes are
// laid out when asked for).
class Template {
public:
    // Returns the object itself so that calls can be chained. The order of the calls is the order
    // of the attributes, which some rules depend on.
    Template &add(CK_ATTRIBUTE_TYPE type, Bytes value) {
        entries_.push_back({type, std::move(value)});
        return *this;
    }
    Template &ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
        // PKCS#11 passes numeric attributes as the raw bytes of a CK_ULONG, in the width and byte
        // order of the machine.
        Bytes b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        return add(type, b);
    }
    Template &cls(CK_OBJECT_CLASS c = CKO_CERTIFICATE) { return ulong(CKA_CLASS, c); }
    // The braces make a value of one byte; with round brackets v would be taken as a length.
    Template &token(uint8_t v = CK_TRUE) { return add(CKA_TOKEN, {v}); }
    Template &value(Bytes v) { return add(CKA_VALUE, std::move(v)); }
    Template &label(const std::string &s) { return add(CKA_LABEL, text(s)); }
    Template &id(Bytes v) { return add(CKA_ID, std::move(v)); }
    Template &sub(Bytes v) { return add(CKA_SUBJECT, std::move(v)); }

    // The returned array points into entries_ of this object, so it holds only until the next
    // added attribute, the next call of data or the end of the object.
    CK_ATTRIBUTE_PTR data() {
        attrs_.clear();
        // An empty value is passed as a null pointer with length 0.
        for (auto &[type, value] : entries_)
            attrs_.push_back({type, value.empty() ? nullptr : value.data(),
                              static_cast<CK_ULONG>(value.size())});
        return attrs_.data();
    }
    // Counts entries_ and not attrs_: in a call that takes both t.data() and t.size(), the
    // compiler may evaluate size first, when attrs_ is not filled yet.
    CK_ULONG size() const { return static_cast<CK_ULONG>(entries_.size()); }

private:
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> entries_;
    std::vector<CK_ATTRIBUTE> attrs_;
};

// Shared by the import cases as the value that is accepted, so that a refusal comes from the
// attribute under test.
const Bytes kCert = certificateAround(tlv(0x02, {0x05}));

Bytes ungzipped(const VORT_CERT_IMPORT &in) {
    Bytes out(4096);
    // Goes in as the room in the buffer and comes back as the decompressed length.
    int32_t len = 4096;
    EXPECT_EQ(ungzip(in.body, in.bodyLen, out.data(), &len), Z_STREAM_END);
    out.resize(static_cast<size_t>(len));
    return out;
}

// One template with the result expected from it. The three target fields are compared only when
// the import succeeds; -1 stands for "none".
struct ImportCase {
    const char *name;
    // A function and not a finished template, so that every family's run starts with a new one.
    std::function<Template()> tmpl;
    CK_RV rv;
    Exit text;  // logged; None, or an exit without a text in the family: nothing logged
    // Position of the matched object in VORTObj.
    long labelObject;
    // The id value given in the template, kept even when a label given later decides the
    // container.
    int idByte;
    // The container finally chosen, from the id or from the matched object's own id.
    int containerId;
};

void runImport(const Family &f, const ImportCase &c) {
    SCOPED_TRACE(std::string(f.name) + ": " + c.name);
    debuglog::clear();
    Template t = c.tmpl();
    VORT_CERT_IMPORT out;
    EXPECT_EQ(VORT_ImportCertificate(f.type, 1, t.data(), t.size(), &out), c.rv);
    if (const char *expected = textOf(f, c.text)) {
        EXPECT_TRUE(logged(expected)) << expected;
    } else {
        // An exit without a text in this family must leave the log empty, so an unexpected line
        // fails the case as well.
        EXPECT_TRUE(debuglog::lines().empty());
    }
    if (c.rv != CKR_OK) return;
    EXPECT_EQ(out.labelObject, c.labelObject);
    EXPECT_EQ(out.idByte, c.idByte);
    EXPECT_EQ(out.containerId, c.containerId);
    // The certificate comes back twice, as it was given and compressed for storing, and both must
    // lead to the same bytes.
    EXPECT_EQ(Bytes(out.value, out.value + out.valueLen), kCert);
    EXPECT_EQ(ungzipped(out), kCert);
    // The import ran for session 1, and a success must not leave an error there.
    EXPECT_EQ(VORT_SessionEntry(1)->ulDeviceError, 0u);
}

// Two objects are labelled "Alpha", entry 0 with id 5 and entry 3 with id 7; the first in table
// order wins, so the container is 5.
TEST_F(TokenRulesTest, ImportTemplateWalkOfTheContainerFamilies) {
    // One byte over the limit of 40. All three families refuse it with the same code, but only the
    // eToken 72K logs a text.
    const Bytes tooLong(41, 'L');
    // The walk counts the attributes it accepts and needs four of them as well as a target, which
    // is an id or a matching label. Class, token, value and id make four. So do class, two values
    // and id, without a token attribute. With another class or a false token the count stops at
    // three and the template is incomplete. A label that matches nothing is counted, but gives no
    // target.
    const ImportCase cases[] = {
        {"class, token and value only", [] { return Template().cls().token().value(kCert); },
         CKR_TEMPLATE_INCOMPLETE, Incomplete, -1, -1, -1},
        {"with a one-byte id", [] { return Template().cls().token().value(kCert).id({0x05}); },
         CKR_OK, None, -1, 5, 5},
        {"with a matching label, first in table order",
         [] { return Template().cls().token().value(kCert).label("Alpha"); }, CKR_OK, None,
         0, -1, 5},
        {"label read up to its first zero byte",
         [] { return Template().cls().token().value(kCert).add(CKA_LABEL, text(std::string("Alpha\0xyz", 9))); },
         CKR_OK, None, 0, -1, 5},
        {"label of 41 bytes",
         [&] { return Template().cls().token().value(kCert).add(CKA_LABEL, tooLong).id({5}); },
         CKR_ATTRIBUTE_VALUE_INVALID, LabelTooLong, -1, -1, -1},
        {"label of 40 bytes that matches nothing",
         [] { return Template().cls().token().value(kCert).label(std::string(40, 'L')); },
         CKR_TEMPLATE_INCOMPLETE, Incomplete, -1, -1, -1},
        {"empty label never matches an unused entry",
         [] { return Template().cls().token().value(kCert).label(""); }, CKR_TEMPLATE_INCOMPLETE,
         Incomplete, -1, -1, -1},
        {"two-byte id", [] { return Template().cls().token().value(kCert).id({0x05, 0x00}); },
         CKR_ATTRIBUTE_VALUE_INVALID, IdWrongLength, -1, -1, -1},
        {"empty id", [] { return Template().cls().token().value(kCert).id({}); },
         CKR_ATTRIBUTE_VALUE_INVALID, IdWrongLength, -1, -1, -1},
        {"id FF names no container", [] { return Template().cls().token().value(kCert).id({0xFF}); },
         CKR_TEMPLATE_INCOMPLETE, Incomplete, -1, -1, -1},
        {"other class not counted",
         [] { return Template().cls(CKO_DATA).token().value(kCert).id({5}); },
         CKR_TEMPLATE_INCOMPLETE, Incomplete, -1, -1, -1},
        {"token false not counted", [] { return Template().cls().token(0).value(kCert).id({5}); },
         CKR_TEMPLATE_INCOMPLETE, Incomplete, -1, -1, -1},
        {"unknown attribute not counted",
         [] { return Template().cls().sub({0x30, 0x00}).value(kCert).id({5}); },
         CKR_TEMPLATE_INCOMPLETE, UnknownType, -1, -1, -1},
        {"value given twice counts twice, the last one kept",
         [] { return Template().cls().value({1, 2, 3, 4, 5, 6, 7}).value(kCert).id({5}); }, CKR_OK,
         None, -1, 5, 5},
        {"value longer than 4096", [] { return Template().cls().token().value(Bytes(4097)).id({5}); },
         CKR_ATTRIBUTE_VALUE_INVALID, None, -1, -1, -1},
        {"the last value given is no certificate",
         [] { return Template().cls().token().value(kCert).value({1, 2, 3}).id({5}); }, CKR_ATTRIBUTE_VALUE_INVALID,
         NotACertificate, -1, -1, -1},
    };
    // The same results are expected from all three families; they differ only in which exits log a
    // text.
    for (const Family *f : kContainerFamilies)
        for (const ImportCase &c : cases) runImport(*f, c);
}

// Only one whole certificate is taken as a value to store, on every family;
// the template's other attributes do not matter.
TEST_F(TokenRulesTest, ImportRefusesValuesThatAreNoWholeCertificate) {
    // The smallest parts that make a whole certificate: a sequence, a second sequence and a bit
    // string with its leading byte. The values below break this shape or its lengths in one place
    // at a time.
    const Bytes tbs = tlv(0x30, tlv(0x02, {0x05})), alg = tlv(0x30, {}), sig = tlv(0x03, {0x00});
    Bytes longOuter = kCert;
    // Byte 1 belongs to the outer length, so changing it by one makes the header disagree with the
    // bytes that follow.
    longOuter[1] = uint8_t(longOuter[1] + 1);
    Bytes shortOuter = kCert;
    shortOuter[1] = uint8_t(shortOuter[1] - 1);
    const struct {
        const char *name;
        Bytes value;
    } values[] = {
        {"empty", {}},
        {"one zero byte", {0x00}},
        {"4096 zero bytes", Bytes(4096, 0x00)},
        {"empty sequence", tlv(0x30, {})},
        {"a byte after it", kCert + Bytes{0x00}},
        {"outer length past the end", longOuter},
        {"outer length short of the end", shortOuter},
        {"two parts", tlv(0x30, tbs + alg)},
        {"four parts", tlv(0x30, tbs + alg + sig + sig)},
        {"signature not a bit string", tlv(0x30, tbs + alg + tlv(0x04, {0x00}))},
        {"empty bit string", tlv(0x30, tbs + alg + tlv(0x03, {}))},
        {"tbs not a sequence", tlv(0x30, tlv(0x31, {}) + alg + sig)},
        {"indefinite outer length", indefinite(0x30, tbs + alg + sig)},
        {"inner length past the outer", tlv(0x30, tbs + alg + Bytes{0x03, 0x05, 0x00})},
    };
    for (const Family *f : kFamilies)
        for (const auto &v : values) {
            SCOPED_TRACE(std::string(f->name) + ": " + v.name);
            debuglog::clear();
            // The id must suit the family, 0x87 as a key reference for the identity card and 5 as
            // a container for the others, so that only the value can cause the refusal.
            const Bytes id = {static_cast<uint8_t>(f->type == TOKEN_TYPE_IDC ? 0x87 : 0x05)};
            Template t = Template().cls().token().value(v.value).id(id);
            VORT_CERT_IMPORT out;
            EXPECT_EQ(VORT_ImportCertificate(f->type, 1, t.data(), t.size(), &out), CKR_ATTRIBUTE_VALUE_INVALID);
            // The number logged is the size of the refused value. 4096 zero bytes still reach this
            // check, whereas a longer value is refused before it and logs nothing.
            EXPECT_TRUE(loggedWith(textOf(*f, NotACertificate), v.value.size()));
        }
    // Every test certificate is one.
    for (const std::string &name : kTestCerts) {
        SCOPED_TRACE(name);
        const Bytes der = readCert(name);
        // The certificate with indefinite lengths does not pass this check, so it cannot be
        // imported, although the reading rule further down parses it.
        EXPECT_EQ(isWholeCertificate(der.data(), der.size()), name != "indefinite");
    }
}

TEST_F(TokenRulesTest, ImportUnknownAttributeLoggedWithItsType) {
    for (const Family *f : kFamilies) {
        debuglog::clear();
        // The subject is an attribute the import does not know in any family. It takes the place
        // of the id, and only the log line matters here, so the return value is not looked at.
        Template t = Template().cls().token().sub({0x30, 0x00}).value(kCert);
        VORT_CERT_IMPORT out;
        VORT_ImportCertificate(f->type, 1, t.data(), t.size(), &out);
        EXPECT_TRUE(loggedWith(textOf(*f, UnknownType), CKA_SUBJECT)) << f->name;
    }
}

// Which container each family takes when both a label and an id are given.
TEST_F(TokenRulesTest, ImportTargetOfLabelAndId) {
    struct Case {
        const char *name;
        std::function<Template()> tmpl;
        CK_RV rv;
        long labelObject;
        int idByte;
        int containerId;
    };
    // The attribute given last decides the container. Label "Alpha" then id 9 gives 9; id 9 then
    // "Alpha" gives 5, the id of object 0. The id byte stays 9 in both. A label without a match
    // changes nothing, so id 9 remains the target. "Beta" matches object 2, whose id 0xFF leaves
    // the container at -1.
    const Case cases[] = {
        {"label then id", [] { return Template().cls().value(kCert).label("Alpha").id({9}); }, CKR_OK, 0, 9, 9},
        {"id then label", [] { return Template().cls().value(kCert).id({9}).label("Alpha"); }, CKR_OK, 0, 9, 5},
        {"label of an object without id", [] { return Template().cls().token().value(kCert).label("Beta"); },
         CKR_OK, 2, -1, -1},
        {"non-matching label after id", [] { return Template().cls().value(kCert).id({9}).label("none"); },
         CKR_OK, -1, 9, 9},
    };
    for (const Family *f : kContainerFamilies) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(f->name) + ": " + c.name);
            Template t = c.tmpl();
            VORT_CERT_IMPORT out;
            // The KAZTOKEN needs a container ID; the others take a matching label's container.
            const bool ktWithoutId = f->type == TOKEN_TYPE_KT && c.containerId < 0;
            EXPECT_EQ(VORT_ImportCertificate(f->type, 1, t.data(), t.size(), &out),
                      ktWithoutId ? CKR_TEMPLATE_INCOMPLETE : c.rv);
            // A refused import has no target to compare.
            if (ktWithoutId) continue;
            EXPECT_EQ(out.labelObject, c.labelObject);
            EXPECT_EQ(out.idByte, c.idByte);
            EXPECT_EQ(out.containerId, c.containerId);
        }
    }
}

TEST_F(TokenRulesTest, ImportTemplateWalkOfTheIdentityCard) {
    // Only the first id byte is read, and it must be 0x87 or 0x88: {0x88, 0x00} passes as 0x88,
    // while an empty id has no byte to read and is refused. A label is an unknown attribute here,
    // so it logs that text and leaves the count at three. Giving the value twice reaches four, but
    // without a key reference the template is still incomplete.
    const ImportCase cases[] = {
        {"key set 1", [] { return Template().cls().token().value(kCert).id({0x87}); }, CKR_OK,
         None, -1, 0x87, 0x87},
        {"key set 2, id length not looked at",
         [] { return Template().cls().token().value(kCert).id({0x88, 0x00}); }, CKR_OK, None,
         -1, 0x88, 0x88},
        {"other key reference", [] { return Template().cls().token().value(kCert).id({0x86}); },
         CKR_ATTRIBUTE_VALUE_INVALID, None, -1, -1, -1},
        {"empty id", [] { return Template().cls().token().value(kCert).id({}); },
         CKR_ATTRIBUTE_VALUE_INVALID, None, -1, -1, -1},
        {"label not accepted",
         [] { return Template().cls().token().value(kCert).label("Alpha"); },
         CKR_TEMPLATE_INCOMPLETE, UnknownType, -1, -1, -1},
        {"four counted but no key reference",
         [] { return Template().cls().token().value(kCert).value(kCert); },
         CKR_TEMPLATE_INCOMPLETE, Incomplete, -1, -1, -1},
    };
    for (const ImportCase &c : cases) runImport(kIDC, c);
}

TEST_F(TokenRulesTest, ImportWithoutValueStoresAnEmptyCertificate) {
    // Class, token, id and label already make the four counted attributes, so the missing value
    // goes unnoticed by the count.
    Template t = Template().cls().token().id({5}).label("Alpha");
    VORT_CERT_IMPORT out;
    ASSERT_EQ(VORT_ImportCertificate(TOKEN_TYPE_ET72K, 1, t.data(), t.size(), &out), CKR_OK);
    EXPECT_EQ(out.valueLen, 0u);
    // Compressing nothing still gives a gzip header and trailer, so the body is not empty although
    // the value is.
    EXPECT_GT(out.bodyLen, 0);
    EXPECT_TRUE(ungzipped(out).empty());
}

using gzipvalue::valueCompressingTo;

TEST_F(TokenRulesTest, ImportCompressedLengthLimit) {
    // The limit applies to the compressed size, so the values are made to compress to exactly 2048
    // bytes, the largest that is accepted, and to one byte more.
    const Bytes fits = valueCompressingTo(2048);
    const Bytes over = valueCompressingTo(2049);
    for (const Family *f : kFamilies) {
        SCOPED_TRACE(f->name);
        const Bytes id = {static_cast<uint8_t>(f->type == TOKEN_TYPE_IDC ? 0x87 : 0x05)};
        VORT_CERT_IMPORT out;
        Template ok = Template().cls().token().value(fits).id(id);
        EXPECT_EQ(VORT_ImportCertificate(f->type, 1, ok.data(), ok.size(), &out), CKR_OK);
        EXPECT_EQ(out.bodyLen, 2048);

        debuglog::clear();
        Template big = Template().cls().token().value(over).id(id);
        // Too long for the token gives CKR_DEVICE_MEMORY, not the code for a bad attribute value,
        // as the certificate itself is valid.
        EXPECT_EQ(VORT_ImportCertificate(f->type, 1, big.data(), big.size(), &out), CKR_DEVICE_MEMORY);
        EXPECT_TRUE(loggedWith(textOf(*f, GzipTooLong), 2049));
        // Refusing the length is the rule's own decision and not a failed operation, so the
        // session gets no device error.
        EXPECT_EQ(VORT_SessionEntry(1)->ulDeviceError, 0u);
    }
}

TEST_F(TokenRulesTest, ImportCompressionFailureBecomesTheSessionsDeviceError) {
    if (!zlibfault::available()) GTEST_SKIP() << "zlib cannot be made to fail here";
    for (const Family *f : kFamilies) {
        SCOPED_TRACE(f->name);
        debuglog::clear();
        // Cleared for every family, or the error left by the previous one would satisfy the check
        // below.
        VORT_SessionEntry(1)->ulDeviceError = 0;
        VORT_SessionEntry(2)->ulDeviceError = 0;
        const Bytes id = {static_cast<uint8_t>(f->type == TOKEN_TYPE_IDC ? 0x88 : 0x05)};
        Template t = Template().cls().token().value(kCert).id(id);
        VORT_CERT_IMPORT out;
        zlibfault::failInit(Z_MEM_ERROR);
        // Session 2 is used so that an error written to a fixed first session would show up in the
        // check of session 1.
        EXPECT_EQ(VORT_ImportCertificate(f->type, 2, t.data(), t.size(), &out), CKR_FUNCTION_FAILED);
        // zlib's error codes are negative, so the field holds the code converted to an unsigned
        // number: -4 becomes the largest CK_ULONG minus 3.
        EXPECT_EQ(VORT_SessionEntry(2)->ulDeviceError, static_cast<CK_ULONG>(Z_MEM_ERROR));
        EXPECT_EQ(VORT_SessionEntry(1)->ulDeviceError, 0u);
        // The eToken 72K and the JaCarta have no text for this exit; for them the session's device
        // error is the only trace of the cause.
        if (textOf(*f, GzipError)) {
            EXPECT_TRUE(loggedWith(textOf(*f, GzipError), static_cast<CK_ULONG>(Z_MEM_ERROR)));
        }

        // A handle beyond the session table is never written.
        zlibfault::failRun(Z_STREAM_ERROR);
        EXPECT_EQ(VORT_ImportCertificate(f->type, 3, t.data(), t.size(), &out), CKR_FUNCTION_FAILED);
        zlibfault::failRun(Z_STREAM_ERROR);
        // Handles start at 1, so 0 names no session either. The failure is still returned to the
        // caller, only without a place to keep its code.
        EXPECT_EQ(VORT_ImportCertificate(f->type, 0, t.data(), t.size(), &out), CKR_FUNCTION_FAILED);
    }
}

// ------------------------------------------------------------ (iii) certificate reading

std::string date(const CK_DATE &d) {
    // CK_DATE is four characters for the year and two each for month and day, without a
    // terminator, so its raw bytes read as "20150218".
    return std::string(reinterpret_cast<const char *>(&d), sizeof d);
}

// The stored form of a certificate as the reading rule expects it. The result must fit 4096 bytes,
// otherwise the check for the stream's end fails.
Bytes gzipped(const Bytes &der) {
    Bytes body(4096);
    int32_t len = 4096;
    EXPECT_EQ(gzip(der.data(), static_cast<int32_t>(der.size()), body.data(), &len), Z_STREAM_END);
    body.resize(static_cast<size_t>(len));
    return body;
}

TEST_F(TokenRulesTest, ReadCertificateFillsTheBlock) {
    struct Case {
        const char *cert;
        const char *start;
        const char *end;
    };
    // Each certificate is paired with its expected validity as year, month and day; the time of
    // day is dropped.
    const Case cases[] = {
        {"six_attrs", "20150218", "20250217"},   {"two_attrs", "20150218", "20250217"},
        {"v1", "19990615", "20491231"},          {"gentime2051", "20150218", "20510101"},
        {"indefinite", "20150218", "20250217"},  {"long_issuer", "20150218", "20250217"},
    };
    for (const Family *f : kFamilies) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(f->name) + " " + c.cert);
            debuglog::clear();
            // The reference supplies the expected bytes of each field, so the rule's parser is not
            // compared with itself.
            const CertReference ref = certReference(c.cert);
            const Bytes body = gzipped(ref.der);
            auto attrs = std::make_unique<VORT_CERT_ATTRS>();
            // The rule returns 0 for success and not a PKCS#11 code of its own.
            ASSERT_EQ(VORT_ReadCertificate(f->type, body.data(), body.size(), attrs.get()), 0u);
            EXPECT_EQ(Bytes(attrs->value, attrs->value + attrs->valueLen), ref.der);
            EXPECT_EQ(Bytes(attrs->issuer, attrs->issuer + attrs->issuerLen), ref.issuer);
            EXPECT_EQ(Bytes(attrs->serialNumber, attrs->serialNumber + attrs->serialNumberLen), ref.serial);
            EXPECT_EQ(Bytes(attrs->subject, attrs->subject + attrs->subjectLen), ref.subject);
            EXPECT_EQ(date(attrs->startDate), c.start);
            EXPECT_EQ(date(attrs->endDate), c.end);
            // The identity card has no text for a certificate that was read, so its log must stay
            // empty.
            if (textOf(*f, GetCertOk)) {
                EXPECT_TRUE(logged(textOf(*f, GetCertOk)));
            } else {
                EXPECT_TRUE(debuglog::lines().empty());
            }
        }
    }
}

TEST_F(TokenRulesTest, DatesFromTheTimesOwnYear) {
    struct Case {
        Bytes time;
        const char *date;
    };
    // Tag 0x17 is a UTCTime with a two-digit year, tag 0x18 a GeneralizedTime with four digits.
    auto t = [](uint8_t tag, const char *s) { return tlv(tag, text(s)); };
    // Two-digit years below 50 belong to 20xx and the others to 19xx: "491231..." gives 20491231
    // and "500101..." gives 19500101. Four-digit years are taken as they are.
    const Case cases[] = {
        {t(0x17, "150218093000Z"), "20150218"}, {t(0x17, "491231235959Z"), "20491231"},
        {t(0x17, "500101000000Z"), "19500101"}, {t(0x17, "991231235959Z"), "19991231"},
        {t(0x18, "19991231235959Z"), "19991231"}, {t(0x18, "20510101000000Z"), "20510101"},
        {t(0x18, "21060207062815Z"), "21060207"},
    };
    const Bytes sigAlg = tlv(0x30, tlv(0x06, {0x2A, 0x03}));
    const Bytes name = tlv(0x30, Bytes{});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.date);
        // The outer sequence holds only the first of the three certificate parts. That is enough
        // for filling the attributes, unlike for an import. The same time serves as start and end.
        const Bytes cert = tlv(0x30, tlv(0x30, tlv(0x02, {1}) + sigAlg + name +
                                                   tlv(0x30, c.time + c.time) + name));
        auto attrs = std::make_unique<VORT_CERT_ATTRS>();
        ASSERT_EQ(VORT_FillCertificate(cert.data(), static_cast<int32_t>(cert.size()), attrs.get()), 0u);
        EXPECT_EQ(date(attrs->startDate), c.date);
        EXPECT_EQ(date(attrs->endDate), c.date);
    }

    // No times captured: "20" and six zero bytes.
    const Bytes noTimes = tlv(0x30, tlv(0x30, tlv(0x02, {1}) + sigAlg + name + tlv(0x30, Bytes{})));
    auto attrs = std::make_unique<VORT_CERT_ATTRS>();
    ASSERT_EQ(VORT_FillCertificate(noTimes.data(), static_cast<int32_t>(noTimes.size()), attrs.get()), 0u);
    // The length is given explicitly because the expected text contains zero bytes and would
    // otherwise end after "20".
    EXPECT_EQ(date(attrs->startDate), std::string("20\0\0\0\0\0\0", 8));
    EXPECT_EQ(date(attrs->endDate), std::string("20\0\0\0\0\0\0", 8));
    // The serial number is kept with its tag and length bytes, so the one-byte value 1 has a
    // length of 3.
    EXPECT_EQ(attrs->serialNumberLen, 3u);
    // This certificate ends after the empty validity, so there is no subject to capture.
    EXPECT_EQ(attrs->subjectLen, 0u);
}

TEST_F(TokenRulesTest, ReadCertificateThatDoesNotDecompress) {
    // Plain DER without a gzip wrapper, so decompression fails on the data at once.
    const Bytes der = readCert("six_attrs");
    for (const Family *f : kFamilies) {
        SCOPED_TRACE(f->name);
        debuglog::clear();
        auto attrs = std::make_unique<VORT_CERT_ATTRS>();
        // A pattern over the whole block shows any field the failed call writes to.
        std::memset(attrs.get(), 0x5A, sizeof *attrs);
        attrs->valueLen = 0;
        const VORT_CERT_ATTRS before = *attrs;
        EXPECT_EQ(VORT_ReadCertificate(f->type, der.data(), der.size(), attrs.get()), 2u);
        // After a failure the block must be byte for byte what the caller passed in, so a caller
        // may not expect it to be cleared.
        EXPECT_EQ(std::memcmp(&before, attrs.get(), sizeof before), 0);
        if (textOf(*f, UngzipError)) {
            EXPECT_TRUE(loggedWith(textOf(*f, UngzipError), static_cast<CK_ULONG>(Z_DATA_ERROR)));
        }
        // A family without this text passes as well, since a null text counts as not logged.
        EXPECT_FALSE(logged(textOf(*f, GetCertOk)));
    }
    auto attrs = std::make_unique<VORT_CERT_ATTRS>();
    // One byte more than the 4096 a certificate may have gives the same code 2 as data that cannot
    // be decompressed.
    EXPECT_EQ(VORT_FillCertificate(Bytes(4097).data(), 4097, attrs.get()), 2u);
    // A missing output block is answered with the failure code too.
    EXPECT_EQ(VORT_ReadCertificate(TOKEN_TYPE_KT, der.data(), der.size(), nullptr), 2u);
}

}  // namespace
