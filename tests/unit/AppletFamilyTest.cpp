// What the eToken 72K and JaCarta drivers do alike, run for both families:
// enumeration, login and logout, selection per connection, PIN change,
// deletion, the signature limits and output, and reading and storing
// certificates and public keys. Each family's traits give its commands and
// the texts only one of them logs.
#include <cstring>

#include "EToken72KFixture.h"
#include "JaCartaFixture.h"

namespace {

using namespace applettest;
using sim::AppletSim;
using sim::EToken72KSim;
using sim::JaCartaSim;

// Writes two upper-case digits for a byte, the high half first: 0x4A gives c >> 4 = 4 and c & 15 =
// 10, so "4A". RecordsFollowTheContainerOrder compares the result with a record's label, which
// ties the label to the container's name bytes.
std::string hexOf(const Bytes &b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t c : b) s += {digits[c >> 4], digits[c & 15]};
    return s;
}

// The tests read this struct as TypeParam, so it needs the same member names and signatures as JC.
// The functions build expectations and send nothing, except the three wrappers at the end. A Sent
// pairs a command with the reply capacity it goes out with, so a changed buffer size fails a test
// just as a changed command does.
struct ET72K {
    using Sim = EToken72KSim;
    // The slot and the reader name go to the fixture's constructor and have to describe the same
    // reader. They differ from JC's.
    static constexpr CK_SLOT_ID kSlot = 3;
    static constexpr CK_ULONG kTokenType = TOKEN_TYPE_ET72K;
    static constexpr const char *kReader = "eToken Reader 1";
    // The serial number item of the standard token's certificate.
    static inline const Bytes kCertificateSerial{0x02, 0x04, 0x1A, 0x2B, 0x3C, 0x4D};
    // Ends in a space because text() puts it directly before the rest of the message. Without the
    // space no composed log text would match.
    static constexpr const char *kPrefix = "EToken72K ";
    static constexpr const char *kGostLabel = "474F53544B45592D30303031";  // "GOSTKEY-0001"
    // Texts only this family logs.
    static constexpr const char *kCountZero = "EToken72K ObjectsInit objects count = 0";
    // A null pointer in one of these text constants means that the family logs nothing there.
    // expectFamilyText then checks for silence instead of a message.
    static constexpr const char *kLogoutError = "EToken72K Logout error";
    static constexpr const char *kSignTooSmall = nullptr;
    static constexpr bool kLogsPinChange = true;
    static constexpr bool kLogsBadAttributes = true;

    // Three commands, where JC has two. Tests that expect a new selection take the number from
    // here, so the PIN change after a reset is four commands on this family and three on the
    // other.
    static std::vector<Sent> selection() { return {{et72k::kSelect, 4}, {kInitVars, 4}, {et72k::kSerial, 23}}; }
    // One count, then five exchanges for a container: its name and four probes. Two containers
    // make 1 + 2 * 5 = 11 commands, the traffic EnumerationFailures expects, and the second
    // container's name is command 7.
    static std::vector<Sent> enumeration(const std::vector<Bytes> &names) {
        std::vector<Sent> out{{kCount, 4}};
        for (size_t i = 0; i < names.size(); ++i) {
            out.push_back({nameCmd(uint8_t(i)), 258});
            // The probes carry the container's name and not its index, so they can go out only
            // after the name reply has arrived.
            for (uint8_t t = 0; t < 4; ++t) out.push_back({et72k::probeCmd(names[i], t), 258});
        }
        return out;
    }
    static Bytes verify(const std::string &pin) { return apdu({0x80, 0x10, 0x20, 0x00}, text(pin)); }
    // The header 80 10 20 00 changes the PIN on a JaCarta but verifies it on this family. Headers
    // can't be shared between the two structs, even where they look alike.
    static Bytes changePin(const Bytes &data) { return apdu({0x80, 0x10, 0x10, 0x00}, data); }
    static Bytes destroy(const Bytes &name) { return apdu({0x80, 0x12, 0x30, 0x00}, named(name)); }
    // The card gives the signature in two replies. Each capacity of 34 is 32 signature bytes and
    // the status word, together the 64 bytes the caller gets.
    static std::vector<Sent> gostSign(const Bytes &name, const Bytes &data) {
        return {{apdu({0x80, 0x14, 0x10, 0x00}, cat({named(name), AppletSim::reversed(data)})), 34},
                {{0x80, 0x11, 0x25, 0x00, 0x00}, 34}};
    }
    // The capacity of the pieces is what the exchange before left: a bare status word.
    static std::vector<Sent> certificateRead(const Bytes &name, size_t bodyLen) {
        // The container is named once, in the first command. The commands after it carry no name,
        // so they depend on this one having gone out before them.
        std::vector<Sent> out{{apdu({0x80, 0x12, 0x43, 0x00}, named(name)), 4},
                              {{0x80, 0x12, 0x41, 0x00, 0x02, 0x00, 0x00}, 4}};
        // The count is rounded up to whole pieces: a body of 70 bytes is read at offsets 0, 32 and
        // 64. The last command still asks for 0x20 bytes, although just 6 are left. The offset
        // takes two bytes, since a body may be longer than 255.
        for (size_t off = 0; off < bodyLen; off += 32)
            out.push_back({{0x80, 0x12, 0x41, 0x00, 0x04, 0x00, 0x20, uint8_t(off >> 8), uint8_t(off)}, 34});
        return out;
    }
    // The name is looked up by index first, the length is announced next, the pieces follow, and a
    // command with the container's name ends the sequence. A store by matching label does without
    // the lookup, as MatchingLabelNamesTheContainerWithoutACommand checks.
    static std::vector<Sent> certificateStore(uint8_t index, const Bytes &name, const Bytes &body) {
        std::vector<Sent> out{{nameCmd(index), 22},
                              {{0x80, 0x12, 0x40, 0x00, 0x04, 0x00, 0x00, uint8_t(body.size() >> 8), uint8_t(body.size())},
                               4}};
        for (size_t off = 0; off < body.size(); off += 32) {
            // The last piece is cut to what remains, and its length byte says so: 70 bytes go out
            // as 32, 32 and 6. This differs from reading, where the last request keeps the full
            // length. Without std::min the end iterator would pass the end of the body.
            Bytes piece(body.begin() + long(off), body.begin() + long(std::min(off + 32, body.size())));
            out.push_back({apdu({0x80, 0x12, 0x40, 0x00}, cat({{0x00, uint8_t(piece.size())}, piece})), 2});
        }
        // Comes after the last piece, and it is the first command of the store to carry the
        // container's name. The commands before it don't say where the data belongs.
        out.push_back({apdu({0x80, 0x12, 0x42, 0x00}, named(name)), 2});
        return out;
    }
    static std::vector<Sent> rsaPublicKeyRead(const Bytes &name) {
        std::vector<Sent> out{{apdu({0x80, 0x12, 0x47, 0x00}, cat({{0x00, 0x00}, named(name)})), 8}};
        // Eight pieces of 32 bytes make the 256 bytes of a 2048-bit modulus. The highest offset is
        // 7 * 32 = 224, so one byte holds it.
        for (uint8_t off = 0; off < 8; ++off)
            out.push_back({apdu({0x80, 0x12, 0x47, 0x01}, cat({{0x00, uint8_t(off * 32)}, named(name)})), 34});
        return out;
    }
    // Two commands, since each reply has room for 32 bytes of the 64-byte key and its status word.
    // JC gets the same key with one command and a capacity of 66.
    static std::vector<Sent> gostPublicKeyRead(const Bytes &name) {
        return {{apdu({0x80, 0x11, 0x21, 0x00}, named(name)), 34}, {apdu({0x80, 0x11, 0x24, 0x00}, named(name)), 34}};
    }
    // The public key first where its modulus is not read yet, then the block
    // in eight pieces, the signature, and the signature read in eight.
    static std::vector<Sent> rsaSign(const Bytes &name, const Bytes &block, bool keyUnread) {
        // keyUnread describes the state of the module's record and not of the card. A test passes
        // true for the first signature after the table was built, and false once a signature or a
        // query has had the modulus read.
        std::vector<Sent> out = keyUnread ? rsaPublicKeyRead(name) : std::vector<Sent>{};
        // The length byte 0x22 is 34: two bytes of offset and 32 of the block. The block must have
        // 256 bytes, because the slices are taken without a check of its size.
        for (size_t i = 0; i < 8; ++i)
            out.push_back({cat({{0x80, 0x12, 0x49, 0x00, 0x22, 0x00, uint8_t(i * 32)},
                                Bytes(block.begin() + long(i * 32), block.begin() + long(i * 32 + 32))}),
                           i == 0 ? 4ul : 2ul});
        // Has to follow the eight pieces, because it carries no part of the block, just the
        // container's name. The card signs what was uploaded before.
        out.push_back({apdu({0x80, 0x14, 0x52, 0x77}, cat({{0x01, 0x00}, named(name)})), 4});
        for (size_t i = 0; i < 8; ++i) out.push_back({{0x80, 0x12, 0x48, 0x00, 0x02, 0x00, uint8_t(i * 32)}, 34});
        return out;
    }
    // The simulated cards keep the block they were given under different names. This accessor lets
    // one test compare the padded block on both.
    static const std::array<uint8_t, 256> &signedBlock(const Sim &card) { return card.uploadedBlock(); }
    // Calls the driver directly, below the C_ functions. A test sees the raw card status this way,
    // where C_Logout would already have turned it into a CKR_ code.
    static CK_RV logout(CK_SESSION_HANDLE h) { return fLogoutET72K(&stVORTTokens, h); }
    static CK_RV getCertificate(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) { return fGetCertificateET72K(&stVORTTokens, h, o); }
    static CK_RV getPublicKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) { return fGetPublicKeyET72K(&stVORTTokens, h, o); }
};

// The counterpart of ET72K for a card that takes and returns long values whole. Where the eToken
// needs a run of 32-byte pieces, one command is enough here, with extended length for the
// certificate and the RSA block. Some parameters stay unnamed because the common signature needs
// them and this family doesn't.
struct JC {
    using Sim = JaCartaSim;
    static constexpr CK_SLOT_ID kSlot = 2;
    static constexpr CK_ULONG kTokenType = TOKEN_TYPE_JC;
    static constexpr const char *kReader = "JaCarta Reader 1";
    static inline const Bytes kCertificateSerial{0x02, 0x04, 0x4A, 0x43, 0x00, 0x01};
    static constexpr const char *kPrefix = "JaCarta ";
    // The label is the container's name in hex, so these 32 digits stand for a 16-byte name. The
    // name has bytes that aren't printable, which shows that the label is made from the raw bytes
    // and not from text.
    static constexpr const char *kGostLabel = "4A432D474F5354A0A1A2A3A4A5A6A7A8";  // "JC-GOST", A0 .. A8
    static constexpr const char *kCountZero = nullptr;
    static constexpr const char *kLogoutError = nullptr;
    static constexpr const char *kSignTooSmall = "JaCarta Sign CKR_BUFFER_TOO_SMALL";
    static constexpr bool kLogsPinChange = false;
    static constexpr bool kLogsBadAttributes = false;

    static std::vector<Sent> selection() { return {{jacarta::kSelect, 4}, {kInitVars, 4}}; }
    static std::vector<Sent> enumeration(const std::vector<Bytes> &names) { return jacarta::enumeration(names); }
    static Bytes verify(const std::string &pin) { return jacarta::verifyCmd(pin); }
    // This is the header that verifies the PIN on the eToken. The data has the same layout on both
    // families: two length bytes, then the old and the new PIN.
    static Bytes changePin(const Bytes &data) { return apdu({0x80, 0x10, 0x20, 0x00}, data); }
    static Bytes destroy(const Bytes &name) { return apdu({0x80, 0x12, 0x23, 0x00}, named(name)); }
    // One reply brings the whole signature: 64 bytes and the status word make 66. The data is
    // reversed before sending, as on the eToken.
    static std::vector<Sent> gostSign(const Bytes &name, const Bytes &data) {
        return {{apdu({0x80, 0x14, 0x20, 0x00}, cat({named(name), AppletSim::reversed(data)})), 66}};
    }
    // The body length has no part in the expectation. The reply capacity is fixed at 2050, which
    // is 2048 bytes and the status word, whatever the size of the certificate.
    static std::vector<Sent> certificateRead(const Bytes &name, size_t) {
        return {{apdu({0x80, 0x12, 0x28, 0x00}, named(name)), 2050}};
    }
    static std::vector<Sent> certificateStore(uint8_t index, const Bytes &name, const Bytes &body) {
        // The length comes first, high byte first, and counts the body alone, without the name: a
        // body of 700 bytes starts the data with 02 BC. On the eToken the length travels in a
        // command of its own.
        Bytes data = cat({{uint8_t(body.size() >> 8), uint8_t(body.size())}, named(name), body});
        return {{nameCmd(index), 22}, {extendedApdu({0x80, 0x12, 0x27, 0x00}, data), 4}};
    }
    static std::vector<Sent> rsaPublicKeyRead(const Bytes &name) {
        return {{apdu({0x80, 0x12, 0x25, 0x00}, named(name)), 512}};
    }
    static std::vector<Sent> gostPublicKeyRead(const Bytes &name) {
        return {{apdu({0x80, 0x11, 0x21, 0x00}, named(name)), 66}};
    }
    // The block in one extended command; the signature comes back whole.
    static std::vector<Sent> rsaSign(const Bytes &name, const Bytes &block, bool) {
        // The flag is ignored because this driver signs without reading the modulus first. The
        // expected traffic is therefore the same before and after the public key was read.
        return {{extendedApdu({0x80, 0x14, 0x23, 0x24}, cat({named(name), {0x01, 0x00}, block})), 2050}};
    }
    static const std::array<uint8_t, 256> &signedBlock(const Sim &card) { return card.signedBlock(); }
    static CK_RV logout(CK_SESSION_HANDLE h) { return fLogoutJC(&stVORTTokens, h); }
    static CK_RV getCertificate(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) { return fGetCertificateJC(&stVORTTokens, h, o); }
    static CK_RV getPublicKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) { return fGetPublicKeyJC(&stVORTTokens, h, o); }
};

// Records of both standard tokens, in table order: an RSA key pair with
// its certificate in container 0, a GOST pair in container 1.
enum Standard : CK_OBJECT_HANDLE { kCert = 1, kRsaPub, kRsaPriv, kGostPriv, kGostPub };

// F brings the family's constants and expected commands, and F::Sim picks the simulated card for
// the base fixture. The base depends on the template parameter, so the test bodies have to write
// this-> before inherited members and "template" before attrs<...>.
template <class F>
class AppletFamilyTest : public AppletTest<typename F::Sim> {
protected:
    AppletFamilyTest() : AppletTest<typename F::Sim>(F::kSlot, F::kReader) {}

    // Makes a log text of the running family. In the test bodies this->text(...) is this function,
    // while a plain text(...) is the one at namespace scope that turns a PIN into bytes, because a
    // dependent base isn't searched for unqualified names. Dropping this-> changes the meaning.
    static std::string text(const char *rest) { return std::string(F::kPrefix) + rest; }
    // A text only some families log: logged when the family has one, and
    // otherwise nothing of the family's operation.
    static void expectFamilyText(const char *text, const std::string &operation) {
        // The log has to be cleared before the step under test. Otherwise a message from an
        // earlier step would satisfy this check, or break the check for silence below.
        if (text) {
            EXPECT_TRUE(debuglog::contains(text)) << text;
            return;
        }
        // rfind with position 0 can match only at the start of the line, so a result other than 0
        // means that the line doesn't begin with the prefix and the operation. Lines of other
        // operations or of the core are allowed.
        for (auto &l : debuglog::lines()) EXPECT_NE(l.text.rfind(F::kPrefix + operation, 0), 0u) << l.text;
    }
    // Drops the capacities, for tests where only the commands and their order count. The capacity
    // of a login command, for one, depends on the exchange before it.
    static std::vector<Bytes> commandsOf(const std::vector<Sent> &s) {
        std::vector<Bytes> out;
        for (auto &x : s) out.push_back(x.command);
        return out;
    }
    // Asks the card for the names at the time of the call. After a test has removed a container
    // the result is no longer the standard pair, and index 1 may not exist.
    std::vector<Bytes> standardNames() const { return {this->containerName(0), this->containerName(1)}; }
};

struct FamilyNames {
    template <class F>
    static std::string GetName(int) {
        // Each type other than ET72K gets the second name. A family added to the Families list
        // needs a branch of its own here, or its tests would appear under the JaCarta name.
        return std::is_same_v<F, ET72K> ? "ET72K" : "JaCarta";
    }
};
using Families = ::testing::Types<ET72K, JC>;
// Each TYPED_TEST below runs once for ET72K and once for JC. An expectation written there has to
// hold for both, or has to come from the traits.
TYPED_TEST_SUITE(AppletFamilyTest, Families, FamilyNames);

// ------------------------------------------------------------ enumeration

TYPED_TEST(AppletFamilyTest, OpenSelectsTheAppletAndEnumeratesOnly) {
    using F = TypeParam;
    CK_SESSION_HANDLE h = this->open();
    // Comparing the complete traffic also proves what is absent: opening a session reads no
    // certificate and no public key. A read added to the open would fail here.
    EXPECT_EQ(this->sent(), F::selection() + F::enumeration(this->standardNames()));
    EXPECT_TRUE(debuglog::contains(this->text("ObjectsInit CKR_OK")));
    EXPECT_EQ(loggedNumber(this->text("ObjectsInit Objects Count = ")), 5u);

    // A slot list that sees the same card sends nothing.
    this->refresh();
    this->clearLog();
    this->findAll(h);
    EXPECT_TRUE(this->sent().empty());
    // Already selected on this connection: a rebuild sends the count, the
    // names and the probes and nothing else.
    this->rereadTable();
    this->findAll(h);
    EXPECT_EQ(this->sent(), F::enumeration(this->standardNames()));
}

TYPED_TEST(AppletFamilyTest, RecordsFollowTheContainerOrder) {
    using F = TypeParam;
    // Without the login, reading CKA_ID or CKA_KEY_TYPE of the two private keys through the
    // session would not give the values compared below.
    CK_SESSION_HANDLE h = this->openLoggedIn();  // the private keys are the user's
    ASSERT_EQ(ulObjCount, 5u);
    const struct {
        CK_OBJECT_CLASS cls;
        CK_BBOOL priv;
        CK_KEY_TYPE key;
        uint8_t id;
    } want[] = {{CKO_CERTIFICATE, 0, 0, 0},
                {CKO_PUBLIC_KEY, 0, CKK_RSA, 0},
                {CKO_PRIVATE_KEY, 1, CKK_RSA, 0},
                {CKO_PRIVATE_KEY, 1, CKK_VORT_GOST, 1},
                {CKO_PUBLIC_KEY, 0, CKK_VORT_GOST, 1}};
    // Handles start at 1 and the want table at 0, hence o - 1. The handle equals the position in
    // the table only while no container was deleted, as DeleteRemovesTheWholeContainer shows.
    for (CK_OBJECT_HANDLE o = 1; o <= 5; ++o) {
        SCOPED_TRACE(o);
        const auto &w = want[o - 1];
        const VORT_OBJECT &r = this->object(o);
        EXPECT_EQ(r.hObject, o);
        EXPECT_EQ(r.tokenType, F::kTokenType);
        EXPECT_EQ(r.objClass, w.cls);
        EXPECT_EQ(r.bPrivate, w.priv);
        EXPECT_EQ(this->attribute(h, o, CKA_ID), Bytes{w.id});
        // The id does two jobs: it is the value of CKA_ID and the index of the container on the
        // card. A record is tied to its container through it.
        const Bytes &name = this->containerName(w.id);
        ASSERT_EQ(r.nameLen, name.size());
        EXPECT_EQ(Bytes(r.name, r.name + name.size()), name);
        EXPECT_EQ(std::string(r.label), hexOf(name));
        // The key type lies in a different attribute block for public and for private keys, so the
        // class has to be checked before the block is read. A certificate has none, and the 0 in
        // its row of the table is not compared.
        if (w.cls == CKO_PUBLIC_KEY) {
            EXPECT_EQ(this->template attrs<VORT_PUBKEY_ATTRS>(o).keyType, w.key);
        } else if (w.cls == CKO_PRIVATE_KEY) {
            EXPECT_EQ(this->template attrs<VORT_PRIVKEY_ATTRS>(o).keyType, w.key);
        }
        if (w.cls != CKO_CERTIFICATE) {
            EXPECT_EQ(this->attribute(h, o, CKA_KEY_TYPE).size(), sizeof(CK_KEY_TYPE));
        }
    }
    const char *label = this->object(kGostPub).label;
    EXPECT_STREQ(label, F::kGostLabel);
    // The attribute is the label without its terminating zero, so the expected value has
    // strlen(label) bytes: 24 for the eToken's label and 32 for the JaCarta's.
    EXPECT_EQ(this->attribute(h, kGostPub, CKA_LABEL), Bytes(label, label + std::strlen(label)));
    // Values are read later, on demand.
    EXPECT_EQ(this->template attrs<VORT_CERT_ATTRS>(kCert).valueLen, 0u);
    // Zero marks a modulus that hasn't been read. RsaPublicKeyIsReadOnce expects 2048 here after
    // the first query, and the eToken's first RSA signature depends on the same state.
    EXPECT_EQ(this->template attrs<VORT_PUBKEY_ATTRS>(kRsaPub).modulusBits, 0u);
    EXPECT_EQ(this->template attrs<VORT_PUBKEY_ATTRS>(kGostPub).valueLen, 0u);
}

// Fixes the order of records within one container: GOST private, GOST public, certificate, RSA
// public, RSA private. The standard token shows the same order with gaps: container 0 has the last
// three kinds and container 1 the first two. Handles come from this order, so changing it
// renumbers the objects.
TYPED_TEST(AppletFamilyTest, TableHoldsAllFiveKindsOfOneContainer) {
    using Sim = typename TypeParam::Sim;
    this->card->containers().clear();
    auto &full = this->card->addContainer({0x41, 0x42});
    Sim::giveGostPair(full);
    Sim::giveTestRsaKey(full);
    Sim::giveCertificate(full, Sim::testCertificate());
    this->open();
    ASSERT_EQ(ulObjCount, 5u);
    const CK_OBJECT_CLASS order[] = {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE, CKO_PUBLIC_KEY,
                                     CKO_PRIVATE_KEY};
    for (CK_OBJECT_HANDLE o = 1; o <= 5; ++o) {
        EXPECT_EQ(this->object(o).objClass, order[o - 1]);
        EXPECT_STREQ(this->object(o).label, "4142");
    }
    // The class alone can't tell the two public keys apart. The key type shows that record 2
    // belongs to the GOST pair and record 4 to the RSA pair.
    EXPECT_EQ(this->template attrs<VORT_PUBKEY_ATTRS>(2).keyType, CKK_VORT_GOST);
    EXPECT_EQ(this->template attrs<VORT_PUBKEY_ATTRS>(4).keyType, CK_KEY_TYPE(CKK_RSA));
}

// The table exists before the card is emptied, so the null pointer at the end proves that an old
// table was dropped, and not merely that none was built.
TYPED_TEST(AppletFamilyTest, EmptyTokenFreesTheTable) {
    this->open();
    ASSERT_EQ(ulObjCount, 5u);
    this->card->containers().clear();
    this->rereadTable();
    debuglog::clear();
    CK_SESSION_HANDLE h = this->open();
    EXPECT_EQ(ulObjCount, 0u);
    EXPECT_EQ(VORTObj, nullptr);
    this->expectFamilyText(TypeParam::kCountZero, "ObjectsInit");
    EXPECT_TRUE(this->findAll(h).empty());
}

// The index travels in one byte, so 0 to 255 can be asked for, which is 256 containers. With 257
// on the card the driver reads the first 256, leaves out the last, and logs the count the card
// gave.
TYPED_TEST(AppletFamilyTest, NoMoreContainersThanOneIndexByteAddresses) {
    using Sim = typename TypeParam::Sim;
    this->card->containers().clear();
    // Gives each container a distinct two-byte name without a zero byte: i = 254 gives 01 FF, i =
    // 255 gives 02 01 and i = 256 gives 02 02.
    for (unsigned i = 0; i < 257; ++i) this->card->addContainer({uint8_t(1 + i / 255), uint8_t(1 + i % 255)});
    // Only the two containers at the limit get keys. The two records expected below are therefore
    // the pair of index 255. A table that also took index 256 would have four, and one that
    // stopped too early would have none.
    Sim::giveGostPair(this->card->containers()[255]);
    Sim::giveGostPair(this->card->containers()[256]);
    this->open();
    EXPECT_EQ(ulObjCount, 2u);  // the 257th container cannot be named by a one-byte index
    EXPECT_EQ(this->object(1).id[0], 255);
    size_t names = 0;
    // startsWith yields true or false, which adds 1 or 0, so this counts the name commands. The
    // container's index isn't part of the prefix compared.
    for (auto &c : this->commands()) names += startsWith(c, {0x80, 0x12, 0x21, 0x00});
    EXPECT_EQ(names, 256u);
    EXPECT_EQ(loggedNumber(this->text("ObjectsInit objects count above 256: ")), 257u);
}

// Each command of the enumeration after the selection failing: the result
// and what stays.
TYPED_TEST(AppletFamilyTest, EnumerationFailures) {
    CK_SESSION_HANDLE h = this->openLoggedIn();
    ASSERT_EQ(ulObjCount, 5u);
    // Kept only to show that a table was there before the failure. It must not be dereferenced
    // after the rebuild, because the table it points to is dropped.
    const VORT_OBJECT *before = VORTObj;

    this->rereadTable();
    this->failCommand(1, 0x6F00);  // count
    EXPECT_EQ(this->p11->C_FindObjectsInit(h, nullptr, 0), CKR_DEVICE_ERROR);
    EXPECT_EQ(loggedNumber(this->text("ObjectsInit APDU get objects count error ")), 0x6F00u);
    // No part of a table is this card's whole table: none is kept.
    EXPECT_NE(before, nullptr);
    EXPECT_EQ(VORTObj, nullptr);
    EXPECT_EQ(ulObjCount, 0u);

    // Command 7 follows the count, the first container's name and its four probes: 1 + 5 + 1. The
    // records of the first container are known by then and must still not stay as a partial table.
    // No rereadTable is needed, because the failure before left the table stale.
    this->failCommand(7, 0x6F00);  // name of the second container
    EXPECT_EQ(this->p11->C_FindObjectsInit(h, nullptr, 0), CKR_DEVICE_ERROR);
    EXPECT_TRUE(debuglog::contains(this->text("ObjectsInit APDU get object name error ")));
    EXPECT_EQ(ulObjCount, 0u);

    // Still stale: the next search enumerates again.
    this->clearLog();
    EXPECT_EQ(this->findAll(h).size(), 5u);
    // The full enumeration again: 1 + 2 * 5 = 11. A smaller number would mean that the driver had
    // gone on from what it read before the failure.
    EXPECT_EQ(this->traffic(), 11u);

    // A count reply without its two bytes is no count.
    for (Bytes reply : {sw(0x9000), Bytes{0x01, 0x90, 0x00}}) {
        // Both replies end in 90 00, so the status check alone would let them pass. They bring
        // zero and one data byte, where a count needs two.
        SCOPED_TRACE(reply.size());
        this->rereadTable();
        this->card->tweak = [&](const Bytes &c) -> std::optional<Bytes> {
            if (c == kCount) return reply;
            return std::nullopt;
        };
        EXPECT_EQ(this->p11->C_FindObjectsInit(h, nullptr, 0), CKR_DEVICE_ERROR);
        EXPECT_EQ(ulObjCount, 0u);
        // The lambda holds a reference to this iteration's reply, which ends with the iteration.
        // Resetting the hook here keeps the card from calling it with a dangling reference.
        this->card->tweak = nullptr;
    }
}

// ------------------------------------------------------------ login

TYPED_TEST(AppletFamilyTest, LoginSendsThePinWhole) {
    using F = TypeParam;
    CK_SESSION_HANDLE h = this->open();
    this->clearLog();
    debuglog::clear();
    EXPECT_EQ(this->login(h), CKR_OK);
    // The capacity is the one the last probe left: a bare status word.
    EXPECT_EQ(this->sent(), (std::vector<Sent>{{F::verify(kPin), 2}}));
    EXPECT_TRUE(this->card->loggedIn());
    EXPECT_TRUE(debuglog::contains(this->text("Login CKR_OK")));
    // Looks at each logged line for the PIN itself, in whatever message it might appear.
    for (auto &l : debuglog::lines()) EXPECT_EQ(l.text.find(kPin), std::string::npos);
}

// Only 90 00 logs the user in.
TYPED_TEST(AppletFamilyTest, LoginResults) {
    // Two statuses have a result of their own and the others fall to CKR_FUNCTION_FAILED. The
    // texts end in a space because the status follows as a number, which loggedNumber reads back.
    const struct {
        uint16_t status;
        CK_RV rv;
        const char *text;
    } cases[] = {
        {0x6413, CKR_PIN_INCORRECT, "Login CKR_PIN_INCORRECT "},
        {0x6983, CKR_PIN_LOCKED, "Login CKR_PIN_LOCKED "},
        {0x6A80, CKR_FUNCTION_FAILED, "Login CKR_FUNCTION_FAILED "},
        {0x6700, CKR_FUNCTION_FAILED, "Login CKR_FUNCTION_FAILED "},
        {0x6D00, CKR_FUNCTION_FAILED, "Login CKR_FUNCTION_FAILED "},
    };
    CK_SESSION_HANDLE h = this->open();
    for (auto &c : cases) {
        SCOPED_TRACE(c.status);
        debuglog::clear();
        // The applet was selected when the session opened, so the next command is the PIN command
        // itself, and 1 is the right number here.
        this->failCommand(1, c.status);
        EXPECT_EQ(this->login(h), c.rv);
        EXPECT_EQ(loggedNumber(this->text(c.text)), c.status);
        EXPECT_FALSE(debuglog::contains(this->text("Login CKR_OK")));
        CK_SESSION_INFO info;
        ASSERT_EQ(this->p11->C_GetSessionInfo(h, &info), CKR_OK);
        EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
        // The session keeps the card's own status, although the caller got a CKR_ code. Three of
        // the rows share one result and can be told apart only by this value or the log.
        EXPECT_EQ(info.ulDeviceError, c.status);
    }
    // A card reported gone closes the session; the next slot list finds it again.
    fakepcsc::failCall(fakepcsc::Call::Transmit, SCARD_E_NO_SMARTCARD);
    EXPECT_EQ(this->login(h), CKR_DEVICE_REMOVED);
    EXPECT_TRUE(debuglog::contains(this->text("Login CKR_DEVICE_ERROR ")));
    EXPECT_EQ(this->login(h), CKR_SESSION_HANDLE_INVALID);
    this->refresh();
    EXPECT_EQ(this->login(this->open()), CKR_OK);
}

TYPED_TEST(AppletFamilyTest, WrongPinsCountDownToLocked) {
    CK_SESSION_HANDLE h = this->open();
    // The wrong PIN answers CKR_PIN_INCORRECT up to and including the last try. The lock shows on
    // the call after it, which is refused although its PIN is the right one.
    for (unsigned i = 0; i < AppletSim::kMaxRetries; ++i) EXPECT_EQ(this->login(h, "87654321"), CKR_PIN_INCORRECT);
    EXPECT_EQ(this->login(h), CKR_PIN_LOCKED);
    EXPECT_EQ(this->card->retriesLeft(), 0u);
}

TYPED_TEST(AppletFamilyTest, PinTooLongForOneCommand) {
    CK_SESSION_HANDLE h = this->open();
    this->clearLog();
    // A short command carries 255 data bytes at most. One more is refused before anything is sent,
    // so it costs no retry.
    EXPECT_EQ(this->login(h, std::string(256, '1')), CKR_PIN_LEN_RANGE);
    EXPECT_TRUE(debuglog::contains(this->text("Login CKR_PIN_LEN_RANGE")));
    EXPECT_EQ(this->traffic(), 0u);
    EXPECT_EQ(this->login(h, std::string(255, '1')), CKR_PIN_INCORRECT);
    EXPECT_EQ(this->commands().back(), TypeParam::verify(std::string(255, '1')));
    // Four header bytes, one length byte and 255 bytes of PIN make 260. The card did get the
    // command, as the answer CKR_PIN_INCORRECT shows.
    EXPECT_EQ(this->commands().back().size(), 260u);
}

TYPED_TEST(AppletFamilyTest, LogoutEndsTheCardLoginAndForcesASelection) {
    using F = TypeParam;
    CK_SESSION_HANDLE h = this->openLoggedIn();
    this->clearLog();
    ASSERT_EQ(this->p11->C_Logout(h), CKR_OK);
    // The logout reuses the command that is also the second step of the selection. It ends the
    // login on the card, and the driver then treats the applet as no longer selected.
    EXPECT_EQ(this->sent(), (std::vector<Sent>{{kInitVars, 4}}));
    EXPECT_FALSE(this->card->loggedIn());
    EXPECT_TRUE(debuglog::contains(this->text("Logout CKR_OK")));
    this->clearLog();
    ASSERT_EQ(this->login(h), CKR_OK);
    // The next login pays for the new selection: three commands and the PIN on the eToken, two and
    // the PIN on the JaCarta.
    auto expected = this->commandsOf(F::selection());
    expected.push_back(F::verify(kPin));
    EXPECT_EQ(this->commands(), expected);
}

TYPED_TEST(AppletFamilyTest, FailedLogoutKeepsSelection) {
    using F = TypeParam;
    CK_SESSION_HANDLE h = this->openLoggedIn();
    debuglog::clear();
    this->failCommand(1, 0x6F00);
    EXPECT_EQ(this->p11->C_Logout(h), CKR_FUNCTION_FAILED);
    this->expectFamilyText(F::kLogoutError, "Logout");
    // Set again because the first failure was used up by C_Logout. The second call goes to the
    // driver and shows the status that C_Logout turned into CKR_FUNCTION_FAILED.
    this->failCommand(1, 0x6F00);
    EXPECT_EQ(F::logout(h), CK_RV(0x6F00));  // the raw status
    // A failed logout changes neither side: the module still counts the applet as selected, and
    // the card still has the user logged in. Clearing the flag here would make the next command
    // select again.
    EXPECT_TRUE(VORT_Token(VORT_SessionEntry(h)->slotID).appletSelected);
    EXPECT_TRUE(this->card->loggedIn());
}

// pcscd powers an idle card down after its last connection ends; the next
// connection must select the applet again.
TYPED_TEST(AppletFamilyTest, NewConnectionSelectsTheAppletAgain) {
    using F = TypeParam;
    CK_SESSION_HANDLE first = this->openLoggedIn();
    ASSERT_EQ(this->p11->C_CloseSession(first), CKR_OK);
    fakepcsc::powerCycle(this->reader);
    // Checks the premise: the power cycle made the card forget its selection. If it hadn't, a
    // driver that left out the selection would go unnoticed.
    ASSERT_FALSE(this->card->appletSelected());

    // The first session after none selects and reads the table again.
    this->clearLog();
    CK_SESSION_HANDLE h = this->open();
    EXPECT_EQ(this->sent(), F::selection() + F::enumeration(this->standardNames()));
    this->clearLog();
    ASSERT_EQ(this->login(h), CKR_OK);
    // One command, because opening the session has already selected the applet on this connection.
    EXPECT_EQ(this->commands(), std::vector<Bytes>{F::verify(kPin)});
    EXPECT_EQ(this->findAll(h).size(), 5u);

    // The same connection stays selected.
    this->rereadTable();
    this->clearLog();
    this->findAll(h);
    // The rebuild begins with the count and not with a selection. Selection belongs to the
    // connection, while the table can go stale on its own.
    EXPECT_EQ(this->commands().front(), kCount);
}

// A session beside an open one finds the applet selected: no command.
TYPED_TEST(AppletFamilyTest, SecondSessionSendsNothing) {
    CK_SESSION_HANDLE first = this->openLoggedIn();
    this->clearLog();
    CK_SESSION_HANDLE h = this->open();
    EXPECT_EQ(this->traffic(), 0u);
    EXPECT_EQ(this->findAll(h).size(), 5u);
    EXPECT_EQ(this->traffic(), 0u);
    EXPECT_TRUE(this->card->loggedIn());
    // The login belongs to the token and not to one session. The first session is still open, and
    // its second login is refused by that shared state.
    EXPECT_EQ(this->login(first), CKR_USER_ALREADY_LOGGED_IN);
}

// ------------------------------------------------------------ PIN change, deletion

TYPED_TEST(AppletFamilyTest, ChangePin) {
    using F = TypeParam;
    CK_SESSION_HANDLE h = this->open();
    const std::string oldPin = kPin, newPin = "new-pin-9";
    this->clearLog();
    debuglog::clear();
    ASSERT_EQ(this->setPin(h, oldPin, newPin), CKR_OK);
    // The data is both lengths, then both PINs with nothing between them. The new PIN has 9
    // characters, so the second byte is 09. The lengths are what lets the card split the rest.
    Bytes data = cat({{uint8_t(oldPin.size()), uint8_t(newPin.size())}, text(oldPin), text(newPin)});
    EXPECT_EQ(this->sent(), (std::vector<Sent>{{F::changePin(data), 2}}));
    EXPECT_EQ(this->card->pin(), newPin);
    for (auto &l : debuglog::lines()) {
        EXPECT_NE(l.text.rfind(F::kPrefix, 0), 0u) << l.text;  // success logs nothing
        EXPECT_EQ(l.text.find(oldPin), std::string::npos);
    }

    // The card's PIN has already changed, so the same call now offers an old PIN that is wrong.
    // The third argument plays no part in the refusal.
    EXPECT_EQ(this->setPin(h, oldPin, newPin), CKR_PIN_INCORRECT);
    this->expectFamilyText(F::kLogsPinChange ? "EToken72K SetPin CKR_PIN_INCORRECT " : nullptr, "SetPin");
    // The status 6983 is CKR_PIN_LOCKED at login but CKR_GENERAL_ERROR here. The two operations
    // map statuses separately, and a shared mapping would change this result.
    for (uint16_t status : {0x6A80, 0x6983}) {
        debuglog::clear();
        this->failCommand(1, status);
        EXPECT_EQ(this->setPin(h, newPin, oldPin), CKR_GENERAL_ERROR);
        this->expectFamilyText(F::kLogsPinChange ? "EToken72K SetPin Login CKR_GENERAL_ERROR" : nullptr, "SetPin");
        if (F::kLogsPinChange) {
            EXPECT_EQ(loggedNumber("EToken72K SetPin Login error: "), status);
        }
    }

    // Both PINs and their lengths travel in one short command.
    this->clearLog();
    // Two length bytes, 246 and 8 make 256, one more than a short command holds. With 245 the sum
    // is 255, and the complete command has 4 + 1 + 255 = 260 bytes. The limit is on the sum, so
    // neither PIN is too long by itself.
    EXPECT_EQ(this->setPin(h, std::string(246, '1'), std::string(8, '2')), CKR_PIN_LEN_RANGE);
    EXPECT_TRUE(debuglog::contains(this->text("SetPin CKR_PIN_LEN_RANGE")));
    EXPECT_EQ(this->traffic(), 0u);
    EXPECT_EQ(this->setPin(h, std::string(245, '1'), std::string(8, '2')), CKR_PIN_INCORRECT);
    EXPECT_EQ(this->commands().back().size(), 260u);
}

// A card that echoes the PIN commands in its replies: neither PIN is left in
// the module's reply buffers after a login or a PIN change.
TYPED_TEST(AppletFamilyTest, NoCopyOfAPinStaysInTheReplyBuffers) {
    // Unusual strings, so that a find in the reply buffers can only come from these PINs and not
    // from other replies.
    const std::string oldPin = "Q7#old-canary", newPin = "N3w#canary";
    CK_SESSION_HANDLE h = this->open();
    // The prefix 80 10 covers verifying and changing the PIN on both families, whose third bytes
    // differ. Other commands are left out of the echo.
    echoCommands(*this->card, [](const Bytes &c) { return startsWith(c, {0x80, 0x10}); });
    this->clearLog();
    EXPECT_EQ(this->login(h, oldPin), CKR_OK);
    EXPECT_EQ(this->commands().size(), 2u);
    EXPECT_FALSE(replyBuffersHold(text(oldPin)));
    EXPECT_EQ(this->setPin(h, oldPin, newPin), CKR_OK);
    EXPECT_FALSE(replyBuffersHold(text(oldPin)));
    EXPECT_FALSE(replyBuffersHold(text(newPin)));
}

// The first command after another process reset the card: the applet is
// selected before the PIN change goes out.
TYPED_TEST(AppletFamilyTest, ChangePinAfterAResetSelectsFirst) {
    using F = TypeParam;
    CK_SESSION_HANDLE h = this->open();
    fakepcsc::resetByOtherProcess(this->reader);
    ASSERT_FALSE(this->card->appletSelected());
    this->clearLog();
    ASSERT_EQ(this->setPin(h, kPin, "87654321"), CKR_OK);
    auto c = this->commands();
    // The selection and the PIN change, with no enumeration between them. The reset makes the
    // driver select again, but changing a PIN doesn't need the table.
    ASSERT_EQ(c.size(), F::selection().size() + 1);
    EXPECT_EQ(c.front(), F::selection().front().command);
    EXPECT_EQ(this->card->pin(), "87654321");
}

TYPED_TEST(AppletFamilyTest, DeleteRemovesTheWholeContainer) {
    using F = TypeParam;
    CK_SESSION_HANDLE h = this->openLoggedIn();
    // Copied before the deletion on purpose. Afterwards index 0 names what used to be the second
    // container, which is why the expected enumeration below asks for containerName(0) again and
    // gets a different name.
    Bytes name = this->containerName(0);
    this->clearLog();
    ASSERT_EQ(this->p11->C_DestroyObject(h, kCert), CKR_OK);
    EXPECT_EQ(this->sent(), (std::vector<Sent>{{F::destroy(name), 2}}) + F::enumeration({this->containerName(0)}));
    EXPECT_TRUE(debuglog::contains(this->text("DestroyObject CKR_OK")));
    ASSERT_EQ(this->card->containers().size(), 1u);
    ASSERT_EQ(ulObjCount, 2u);  // the GOST pair, rebuilt at index 0
    // Here 1 is the position in the rebuilt table. The session still knows this key by the handle
    // kGostPriv, which is 4, so position and handle differ from now on.
    EXPECT_EQ(this->object(1).objClass, CKO_PRIVATE_KEY);
    // The id follows the container's index on the card, which moved from 1 to 0. A caller that
    // kept the old CKA_ID would no longer find the pair by it.
    EXPECT_EQ(this->object(1).id[0], 0);

    // The GOST pair keeps its handles; the deleted container's are gone.
    for (CK_OBJECT_HANDLE gone : {kCert, kRsaPub, kRsaPriv})
        EXPECT_EQ(this->p11->C_DestroyObject(h, gone), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(this->findAll(h), (std::vector<CK_OBJECT_HANDLE>{kGostPriv, kGostPub}));

    // The handle is valid, so the refusal comes from the card. The driver must then leave its
    // table alone: both records and the container are still there.
    this->failCommand(1, 0x6A82);
    EXPECT_EQ(this->p11->C_DestroyObject(h, kGostPriv), CKR_FUNCTION_FAILED);
    EXPECT_EQ(loggedNumber(this->text("DestroyObject APDU error ")), 0x6A82u);
    EXPECT_EQ(ulObjCount, 2u);
    EXPECT_EQ(this->card->containers().size(), 1u);
}

// ------------------------------------------------------------ signing

TYPED_TEST(AppletFamilyTest, GostSendsTheDataReversedAndReversesBothHalves) {
    using F = TypeParam;
    CK_SESSION_HANDLE h = this->openLoggedIn();
    const Bytes &key = *this->card->containers()[1].gostPrivate;
    // The bytes 01 02 03 go to the card as 03 02 01. The second run uses 32 bytes, so the reversal
    // is checked for a short input and a longer one.
    for (Bytes data : {Bytes{0x01, 0x02, 0x03}, this->pattern(32)}) {
        SCOPED_TRACE(data.size());
        ASSERT_EQ(this->signInit(h, CKM_VORT_GOST_SIGN, kGostPriv), CKR_OK);
        Bytes sig(64);
        this->clearLog();
        debuglog::clear();
        ASSERT_EQ(this->sign(h, data, sig), CKR_OK);
        EXPECT_EQ(sig, AppletSim::gostSignature(key, data));
        EXPECT_EQ(this->sent(), F::gostSign(this->containerName(1), data));
        EXPECT_TRUE(debuglog::contains(this->text("Sign CKR_OK")));
    }
}

// A length query and a short buffer are answered from the key: only the
// call whose buffer takes the signature has the card sign, once.
TYPED_TEST(AppletFamilyTest, LengthQueryAndShortBufferNeedNoCard) {
    using F = TypeParam;
    CK_SESSION_HANDLE h = this->openLoggedIn();
    Bytes data = this->pattern(20);
    // The length is passed by value, so each call starts with the size given and changes its own
    // copy. The lambda checks both the result and the length reported back.
    const auto query = [&](CK_BYTE_PTR buffer, CK_ULONG len, CK_RV expected, CK_ULONG needed) {
        EXPECT_EQ(this->p11->C_Sign(h, data.data(), CK_ULONG(data.size()), buffer, &len), expected);
        EXPECT_EQ(len, needed);
    };
    Bytes sig(256);

    ASSERT_EQ(this->signInit(h, CKM_VORT_GOST_SIGN, kGostPriv), CKR_OK);
    this->clearLog();
    query(nullptr, 0, CKR_OK, 64);
    debuglog::clear();
    for (CK_ULONG small : {1ul, 32ul, 63ul}) query(sig.data(), small, CKR_BUFFER_TOO_SMALL, 64);
    EXPECT_EQ(this->traffic(), 0u);
    this->expectFamilyText(F::kSignTooSmall, "Sign");
    sig.assign(64, 0);
    // Neither the length query nor the short buffers ended the operation, so this call works
    // without another C_SignInit. A refused data length does end it, as GostDataBeyondOneCommand
    // shows.
    ASSERT_EQ(this->sign(h, data, sig), CKR_OK);  // still pending
    EXPECT_EQ(sig, AppletSim::gostSignature(*this->card->containers()[1].gostPrivate, data));
    EXPECT_EQ(this->sent(), F::gostSign(this->containerName(1), data));

    // RSA before its modulus is read: the largest RSA length, no command;
    // a buffer that may fit has the modulus read (the eToken's only) first.
    ASSERT_EQ(this->signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);
    sig.assign(256, 0);
    this->clearLog();
    query(nullptr, 0, CKR_OK, 256);
    query(sig.data(), 127, CKR_BUFFER_TOO_SMALL, 256);
    EXPECT_EQ(this->traffic(), 0u);
    // With 255 bytes the answer depends on the real size of the key, so the eToken driver reads
    // the modulus now. The JaCarta driver gives the same answer without a command. With 127 bytes
    // neither needed the card.
    query(sig.data(), 255, CKR_BUFFER_TOO_SMALL, 256);
    const Bytes &name = this->containerName(0);
    EXPECT_EQ(this->sent(), F::kTokenType == TOKEN_TYPE_ET72K ? F::rsaPublicKeyRead(name) : std::vector<Sent>{});
    this->clearLog();
    query(nullptr, 0, CKR_OK, 256);
    query(sig.data(), 255, CKR_BUFFER_TOO_SMALL, 256);
    EXPECT_EQ(this->traffic(), 0u);
    ASSERT_EQ(this->sign(h, data, sig), CKR_OK);
    EXPECT_TRUE(AppletSim::rsaVerify(TypeParam::Sim::testRsaKey(), data, sig));
    // The flag is false because the query with 255 bytes has already had the eToken's modulus
    // read. The signature itself is then the only traffic.
    EXPECT_EQ(this->sent(), F::rsaSign(name, type1Block(data), false));
}

TYPED_TEST(AppletFamilyTest, GostDataBeyondOneCommand) {
    CK_SESSION_HANDLE h = this->openLoggedIn();
    ASSERT_EQ(this->signInit(h, CKM_VORT_GOST_SIGN, kGostPriv), CKR_OK);
    // The name shares the command with the data, so the limit depends on its length. The eToken's
    // 12-byte name leaves 255 - 2 - 12 = 241 bytes, the JaCarta's 16-byte name 237.
    const size_t most = 255 - 2 - this->containerName(1).size();
    Bytes sig(64);
    this->clearLog();
    EXPECT_EQ(this->sign(h, this->pattern(most + 1), sig), CKR_DATA_LEN_RANGE);
    EXPECT_TRUE(debuglog::contains(this->text("Sign CKR_DATA_LEN_RANGE")));
    EXPECT_EQ(this->traffic(), 0u);
    // The refusal ended the operation.
    ASSERT_EQ(this->signInit(h, CKM_VORT_GOST_SIGN, kGostPriv), CKR_OK);
    ASSERT_EQ(this->sign(h, this->pattern(most), sig), CKR_OK);
    EXPECT_EQ(this->commands()[0].size(), 260u);
}

TYPED_TEST(AppletFamilyTest, RsaSignsTheType1BlockOfTheData) {
    using F = TypeParam;
    CK_SESSION_HANDLE h = this->openLoggedIn();
    ASSERT_EQ(this->signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);
    Bytes data = this->pattern(35), sig(256);
    this->clearLog();
    ASSERT_EQ(this->sign(h, data, sig), CKR_OK);
    EXPECT_EQ(sig.size(), 256u);
    EXPECT_TRUE(AppletSim::rsaVerify(TypeParam::Sim::testRsaKey(), data, sig));
    // The block fills the 256 bytes of the modulus: 00 01, the FF bytes, 00 and the 35 data bytes,
    // with 256 - 3 - 35 = 218 for the filling.
    const Bytes block = type1Block(data);  // 218 bytes FF
    const auto &b = F::signedBlock(*this->card);
    EXPECT_EQ(Bytes(b.begin(), b.end()), block);
    EXPECT_EQ(this->sent(), F::rsaSign(this->containerName(0), block, true));
    EXPECT_TRUE(debuglog::contains(this->text("Sign CKR_OK")));

    // With the public key read: the signature alone.
    ASSERT_EQ(this->signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);
    this->clearLog();
    ASSERT_EQ(this->sign(h, data, sig), CKR_OK);
    EXPECT_EQ(this->sent(), F::rsaSign(this->containerName(0), block, false));
}

TYPED_TEST(AppletFamilyTest, RsaDataLimitLeavesRoomForThePadding) {
    using F = TypeParam;
    CK_SESSION_HANDLE h = this->openLoggedIn();
    ASSERT_EQ(this->signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);
    Bytes sig(256);
    this->clearLog();
    // The padding takes at least 11 bytes: three fixed ones and eight FF. So 246 + 11 = 257
    // doesn't fit a 256-byte block, and 245 + 11 = 256 just does.
    EXPECT_EQ(this->sign(h, this->pattern(246), sig), CKR_DATA_LEN_RANGE);
    EXPECT_TRUE(debuglog::contains(this->text("Sign CKR_DATA_LEN_RANGE")));
    EXPECT_EQ(this->traffic(), 0u);
    Bytes data = this->pattern(245);
    ASSERT_EQ(this->signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);  // the refusal ended it
    ASSERT_EQ(this->sign(h, data, sig), CKR_OK);
    EXPECT_TRUE(AppletSim::rsaVerify(TypeParam::Sim::testRsaKey(), data, sig));
    // 00 01, the eight FF padding needs, 00, the data.
    const auto &b = F::signedBlock(*this->card);
    EXPECT_EQ(Bytes(b.begin(), b.end()), type1Block(data));
    // The eighth and last FF is at offset 9 and the separator at 10. More FF bytes would push the
    // data out of the block, and fewer would break the minimum.
    EXPECT_EQ(b[2 + 7], 0xFF);
    EXPECT_EQ(b[2 + 8], 0x00);
}

TYPED_TEST(AppletFamilyTest, KeyHandleGoneAfterARebuild) {
    CK_SESSION_HANDLE h = this->openLoggedIn();
    ASSERT_EQ(this->signInit(h, CKM_VORT_GOST_SIGN, kGostPriv), CKR_OK);
    this->card->containers().pop_back();
    // The operation is begun with a valid handle, and then the key's container goes. The search
    // makes the driver rebuild the table, so the signing call has to look the handle up again
    // instead of using what C_SignInit found.
    this->rereadTable();
    this->findAll(h);
    ASSERT_EQ(ulObjCount, 3u);
    Bytes sig(64);
    this->clearLog();
    EXPECT_EQ(this->sign(h, {0x01}, sig), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(this->traffic(), 0u);
}

// ------------------------------------------------------------ certificates and public keys

TYPED_TEST(AppletFamilyTest, CertificateIsReadOnceOnDemand) {
    using F = TypeParam;
    CK_SESSION_HANDLE h = this->open();
    const Bytes &body = *this->card->containers()[0].certificate;
    this->clearLog();
    Bytes der = this->attribute(h, kCert, CKA_VALUE);
    EXPECT_EQ(der, TypeParam::Sim::testCertificate());
    // The pieces are counted by what the card stores, so the expectation uses body.size() and not
    // the length of the value the caller gets. The two need not be equal.
    EXPECT_EQ(this->sent(), F::certificateRead(this->containerName(0), body.size()));
    EXPECT_TRUE(debuglog::contains(this->text("GetCertificate CKR_OK")));

    this->clearLog();
    EXPECT_EQ(this->attribute(h, kCert, CKA_VALUE), der);
    // Reading the value also filled in the fields taken from it, so the issuer is answered without
    // a command.
    EXPECT_FALSE(this->attribute(h, kCert, CKA_ISSUER).empty());
    EXPECT_EQ(this->traffic(), 0u);

    const auto &c = this->template attrs<VORT_CERT_ATTRS>(kCert);
    EXPECT_EQ(Bytes(c.serialNumber, c.serialNumber + c.serialNumberLen), F::kCertificateSerial);
    // The date is a struct of characters without a terminating zero, so the length 8 has to be
    // given. Reading it as a C string would run into the next field.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&c.startDate), 8), "20150218");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&c.endDate), 8), "20500217");
    EXPECT_GT(c.subjectLen, 0u);
}

// A certificate or public key the card does not deliver answers the
// card's failure, for the query and for a search that compares it; the next
// query reads it again. A card that went answers CKR_DEVICE_REMOVED.
TYPED_TEST(AppletFamilyTest, UndeliveredValueAnswersTheFailureAndIsReadNextTime) {
    CK_SESSION_HANDLE h = this->open();
    const struct {
        CK_OBJECT_HANDLE object;
        CK_ATTRIBUTE_TYPE type;
        Bytes value;
    } values[] = {
        {kCert, CKA_VALUE, TypeParam::Sim::testCertificate()},
        {kRsaPub, CKA_MODULUS, AppletSim::rsaModulus(TypeParam::Sim::testRsaKey())},
    };
    for (const auto &v : values) {
        SCOPED_TRACE(v.type);
        this->failCommand(1, 0x6F00);
        // Asks for the length alone. Even that needs the value from the card, so the failure
        // reaches this call, and the length is set to CK_UNAVAILABLE_INFORMATION.
        CK_ATTRIBUTE a{v.type, nullptr, 0};
        EXPECT_EQ(this->p11->C_GetAttributeValue(h, v.object, &a, 1), CKR_DEVICE_ERROR);
        EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
        // The second query succeeds, so the failure was not remembered as an empty value.
        EXPECT_EQ(this->attribute(h, v.object, v.type), v.value);
    }
    this->rereadTable();
    CK_ATTRIBUTE byValue{CKA_VALUE, const_cast<uint8_t *>(values[0].value.data()), CK_ULONG(values[0].value.size())};
    ASSERT_EQ(this->p11->C_FindObjectsInit(h, &byValue, 1), CKR_OK);
    // Set after C_FindObjectsInit, which has already rebuilt the table. The command that fails is
    // then the certificate read, which the comparison triggers in C_FindObjects.
    this->failCommand(1, 0x6F00);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    EXPECT_EQ(this->p11->C_FindObjects(h, found, 4, &n), CKR_DEVICE_ERROR);
    // The failure doesn't end the search. The same call repeated reads the certificate and finds
    // it, so the object that failed was not skipped.
    ASSERT_EQ(this->p11->C_FindObjects(h, found, 4, &n), CKR_OK);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(found, found + n), std::vector<CK_OBJECT_HANDLE>{kCert});
    ASSERT_EQ(this->p11->C_FindObjectsFinal(h), CKR_OK);

    // Drops the certificate read above. If its value were still in the table, the query below
    // would be answered from there and would not notice that the card is gone.
    this->rereadTable();
    CK_ATTRIBUTE cls{CKA_CLASS, nullptr, 0};
    ASSERT_EQ(this->p11->C_GetAttributeValue(h, kCert, &cls, 1), CKR_OK);  // the table is read
    fakepcsc::removeCard(this->reader);
    CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(this->p11->C_GetAttributeValue(h, kCert, &a, 1), CKR_DEVICE_REMOVED);
}

// Only a certificate record has a block to take the value.
TYPED_TEST(AppletFamilyTest, CertificateReadNeedsACertificateRecord) {
    CK_SESSION_HANDLE h = this->open();
    this->clearLog();
    // This calls the driver directly, so no check in the C_ functions comes first. The driver
    // itself has to refuse a record of another class, and a handle such as 99 that has no record.
    EXPECT_EQ(TypeParam::getCertificate(h, kRsaPriv), CK_RV(OBJINIT_CARD_ERROR));
    EXPECT_EQ(TypeParam::getCertificate(h, 99), CK_RV(OBJINIT_CARD_ERROR));
    EXPECT_EQ(loggedNumber(this->text("GetCertificate not a certificate: ")), CK_ULONG(kRsaPriv));
    EXPECT_EQ(this->traffic(), 0u);
}

TYPED_TEST(AppletFamilyTest, RsaPublicKeyIsReadOnce) {
    // Logged in because the last query goes to the private key, which belongs to the user. The
    // public key itself can be read without a login.
    CK_SESSION_HANDLE h = this->openLoggedIn();
    this->clearLog();
    Bytes modulus = this->attribute(h, kRsaPub, CKA_MODULUS);
    EXPECT_EQ(modulus, AppletSim::rsaModulus(TypeParam::Sim::testRsaKey()));
    EXPECT_EQ(this->sent(), TypeParam::rsaPublicKeyRead(this->containerName(0)));
    EXPECT_EQ(this->template attrs<VORT_PUBKEY_ATTRS>(kRsaPub).modulusBits, 2048u);
    EXPECT_EQ(this->attribute(h, kRsaPub, CKA_PUBLIC_EXPONENT), (Bytes{0x01, 0x00, 0x01}));
    this->clearLog();
    EXPECT_EQ(this->attribute(h, kRsaPriv, CKA_MODULUS), modulus);  // served from the record before
    EXPECT_EQ(this->traffic(), 0u);
    EXPECT_TRUE(debuglog::contains(this->text("GetPublicKey CKR_OK")));
}

TYPED_TEST(AppletFamilyTest, GostPublicKeyArrivesInReversedHalves) {
    CK_SESSION_HANDLE h = this->open();
    this->clearLog();
    // The caller gets the key in the normal order, computed here from the private key, although
    // the card sends its halves reversed. The driver has to turn them on both families, whether
    // they come in one reply or in two.
    EXPECT_EQ(this->attribute(h, kGostPub, CKA_VALUE), AppletSim::gostPublic(*this->card->containers()[1].gostPrivate));
    EXPECT_EQ(this->sent(), TypeParam::gostPublicKeyRead(this->containerName(1)));
    EXPECT_EQ(this->template attrs<VORT_PUBKEY_ATTRS>(kGostPub).valueLen, 64u);
}

TYPED_TEST(AppletFamilyTest, PublicKeyReadOfOtherRecordsSendsNothing) {
    CK_SESSION_HANDLE h = this->open();
    this->clearLog();
    // Unlike the certificate read, which reports an error for a wrong record, this one answers
    // CKR_OK and does nothing. That holds for a certificate, for private keys and for a handle
    // without a record.
    for (CK_OBJECT_HANDLE o : {CK_OBJECT_HANDLE(kCert), CK_OBJECT_HANDLE(kRsaPriv), CK_OBJECT_HANDLE(kGostPriv),
                               CK_OBJECT_HANDLE(99)})
        EXPECT_EQ(TypeParam::getPublicKey(h, o), CKR_OK);
    EXPECT_EQ(this->traffic(), 0u);
    EXPECT_TRUE(debuglog::contains(this->text("GetPublicKey CKR_OK")));
}

TYPED_TEST(AppletFamilyTest, StoresIntoTheContainerTheIdNames) {
    using F = TypeParam;
    CK_SESSION_HANDLE h = this->openLoggedIn();
    Bytes der = TypeParam::Sim::testCertificate();
    this->clearLog();
    CK_OBJECT_HANDLE stored = 0;
    // The ID byte 01 is the index of the container, here the one with the GOST pair. No label is
    // given, so the driver asks the card for that container's name first.
    ASSERT_EQ(this->store(h, der, Bytes{0x01}, {}, &stored), CKR_OK);
    const Bytes &body = *this->card->containers()[1].certificate;
    EXPECT_EQ(AppletSim::gunzip(body), der);
    // The driver reads the table for the new certificate's handle; the core
    // takes that table as it is.
    EXPECT_EQ(this->sent(), F::certificateStore(1, this->containerName(1), body) + F::enumeration(this->standardNames()));
    EXPECT_EQ(stored, 6u);
    EXPECT_TRUE(debuglog::contains(this->text("CreateObject CKR_OK")));

    // The rebuilt table holds the new certificate in the GOST container.
    ASSERT_EQ(ulObjCount, 6u);
    // The new certificate comes last because container 1 lists its GOST private and public key
    // first. Container 0 keeps handles 1 to 3, so the earlier handles don't change.
    EXPECT_EQ(this->object(6).objClass, CKO_CERTIFICATE);
    EXPECT_EQ(this->object(6).id[0], 1);
    EXPECT_EQ(this->attribute(h, 6, CKA_VALUE), der);
}

TYPED_TEST(AppletFamilyTest, MatchingLabelNamesTheContainerWithoutACommand) {
    CK_SESSION_HANDLE h = this->openLoggedIn();
    this->clearLog();
    // The ID and the label point to different containers, 0 and 1, so the result shows which one
    // decides. The label also gives the name, which makes the name command needless.
    ASSERT_EQ(this->store(h, TypeParam::Sim::testCertificate(), Bytes{0x00}, std::string(this->object(kGostPub).label)),
              CKR_OK);
    EXPECT_FALSE(startsWith(this->commands().front(), {0x80, 0x12, 0x21}));
    EXPECT_TRUE(this->card->containers()[1].certificate.has_value());  // the label wins over the ID
}

TYPED_TEST(AppletFamilyTest, RejectedTemplatesSendNothing) {
    using F = TypeParam;
    CK_SESSION_HANDLE h = this->openLoggedIn();
    Bytes der = TypeParam::Sim::testCertificate();
    this->clearLog();
    debuglog::clear();
    EXPECT_EQ(this->store(h, der, Bytes{0x01, 0x02}), CKR_ATTRIBUTE_VALUE_INVALID);
    // One character over the limit of 40. The ID beside it is valid, so the refusal can only come
    // from the label.
    EXPECT_EQ(this->store(h, der, Bytes{0x01}, std::string(41, 'L')), CKR_ATTRIBUTE_VALUE_INVALID);
    this->expectFamilyText(F::kLogsBadAttributes ? "EToken72K CreateObject CKA_ID len > 1 byte" : nullptr, "CreateObject");
    this->expectFamilyText(F::kLogsBadAttributes ? "EToken72K CreateObject CKA_LABEL len > 40 bytes" : nullptr,
                           "CreateObject");
    // Neither call names a container: the first has no ID and a label that no record has, the
    // second an index beyond the two containers. The driver finds this out from its table, without
    // asking the card.
    EXPECT_EQ(this->store(h, der, std::nullopt, std::string("no such label")), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(this->store(h, der, Bytes{0xFF}), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_TRUE(debuglog::contains(this->text("CreateObject CKR_TEMPLATE_INCOMPLETE")));
    EXPECT_EQ(this->traffic(), 0u);
}

// With the table to be read again, a value that is no certificate is still
// refused before any command: nothing is read, nothing written.
TYPED_TEST(AppletFamilyTest, ValueThatIsNoCertificateSendsNothingWithAStaleTable) {
    CK_SESSION_HANDLE h = this->openLoggedIn();
    const Bytes der = TypeParam::Sim::testCertificate();
    // Four values that fail in different ways: nothing at all, a single byte, a long run of zeros,
    // and a real certificate short of its last byte. The last one begins correctly, so looking at
    // the first bytes isn't enough.
    for (const Bytes &value : {Bytes{}, Bytes{0x00}, Bytes(4096, 0x00), Bytes(der.begin(), der.end() - 1)}) {
        SCOPED_TRACE(value.size());
        // Marked stale again for each value. If the driver read the table before checking the
        // value, the enumeration would show up as traffic.
        this->rereadTable();
        this->clearLog();
        EXPECT_EQ(this->store(h, value, Bytes{0x01}), CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(this->traffic(), 0u);
    }
    EXPECT_FALSE(this->card->containers()[1].certificate.has_value());
}

TYPED_TEST(AppletFamilyTest, NoStoreWithoutLogin) {
    CK_SESSION_HANDLE h = this->open();
    this->clearLog();
    // The certificate and the ID are those of the successful store above, so the missing login is
    // the only reason left for the refusal.
    EXPECT_EQ(this->store(h, TypeParam::Sim::testCertificate(), Bytes{0x01}), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(this->traffic(), 0u);
    EXPECT_FALSE(this->card->containers()[1].certificate.has_value());
}

}  // namespace
