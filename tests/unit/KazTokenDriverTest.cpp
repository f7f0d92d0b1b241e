// KAZTOKEN driver: login and logout, enumeration, public-key and
// certificate reading, certificate storage, random bytes, deletion and PIN
// change against the simulated token.
#include <gtest/gtest.h>

#include <cstring>

#include "KazTokenFixture.h"

namespace {

using namespace kaztoken;

using KazTokenDriver = KazTokenTest;
using KazTokenObjects = BothProtocols;
// gtest runs TEST_P bodies only for a suite that is instantiated, so every suite with such tests
// needs a line like this. KazTokenNoMap further down has its own.
KAZTOKEN_BOTH_PROTOCOLS(KazTokenObjects);

// The length is a single byte: a text of 300 characters would be cut to 44. Use it only for PINs
// that can really be sent.
Bytes verifyCmd(const std::string &pin) { return cat({{0x00, 0x20, 0x00, 0x02, uint8_t(pin.size())}, text(pin)}); }
Bytes changeCmd(const std::string &pin) {
    const uint8_t n = uint8_t(pin.size());
    // Lc counts the 6 bytes in front of the PIN as well. For "abcdefgh" n is 8, so the command is
    // 00 24 01 02 0E 80 02 00 08 A5 08 and then the eight characters.
    return cat({{0x00, 0x24, 0x01, 0x02, uint8_t(n + 6), 0x80, 0x02, 0x00, n, 0xA5, n}, text(pin)});
}
// A certificate template: class, token, value and a one-byte CKA_ID.
struct CertTemplate {
    // Only the address of der is stored, so the caller's bytes must outlive the template. The
    // const_cast is needed because CK_ATTRIBUTE has a plain pointer even for input.
    CertTemplate(const Bytes &der, uint8_t containerId) : id(containerId) {
        attrs[2].pValue = const_cast<uint8_t *>(der.data());
        attrs[2].ulValueLen = CK_ULONG(der.size());
    }
    CertTemplate(const CertTemplate &) = delete;  // the attributes point into it
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    uint8_t id;
    // The order matters: the constructor fills in index 2 as the value, and the target test below
    // copies the first three and leaves the CKA_ID out.
    CK_ATTRIBUTE attrs[4] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_VALUE, nullptr, 0}, {CKA_ID, &id, 1}};
};

// Answers every command that starts with prefix with status s.
std::function<std::optional<Bytes>(const Bytes &)> answer(Bytes prefix, uint16_t s) {
    // Prefix and status are captured by value, because the function is stored in the card's tweak
    // and called long after answer has returned.
    return [prefix, s](const Bytes &c) -> std::optional<Bytes> {
        if (startsWith(c, prefix)) return sw(s);
        return std::nullopt;
    };
}

// ---------------------------------------------------------------- login

TEST_F(KazTokenDriver, LoginMapsEveryCardAnswer) {
    struct Case {
        uint16_t status;
        CK_RV result;
        const char *text;
    };
    // Any 63 xx in this list means a wrong PIN, with or without a retry count. A status without a
    // meaning of its own, such as 6A 88, becomes the general error and is the one logged with its
    // number.
    const Case cases[] = {
        {0x9000, CKR_OK, "KAZTOKEN Login CKR_OK"},
        {0x63C2, CKR_PIN_INCORRECT, "KAZTOKEN Login CKR_PIN_INCORRECT"},
        {0x6300, CKR_PIN_INCORRECT, "KAZTOKEN Login CKR_PIN_INCORRECT"},
        {0x6983, CKR_PIN_LOCKED, "KAZTOKEN Login CKR_PIN_LOCKED"},
        {0x6F86, CKR_USER_ALREADY_LOGGED_IN, "KAZTOKEN Login CKR_USER_ALREADY_LOGGED_IN"},
        {0x6A88, CKR_GENERAL_ERROR, "KAZTOKEN Login CKR_GENERAL_ERROR"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        CK_SESSION_HANDLE h = open();
        clearLog();
        debuglog::clear();
        card->tweak = answer({0x00, 0x20}, c.status);
        EXPECT_EQ(login(h), c.result);
        EXPECT_TRUE(debuglog::contains(c.text));
        EXPECT_EQ(sent(), (std::vector<Sent>{{verifyCmd(kPin), 2}}));
        if (c.result == CKR_GENERAL_ERROR) {
            EXPECT_TRUE(loggedWith("KAZTOKEN Login error: ", c.status));
        }
        // Only 90 00 may change the session state. Even 6F 86, where the card says it is logged in
        // already, leaves the session public.
        CK_SESSION_INFO info{};
        ASSERT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
        EXPECT_EQ(info.state, c.result == CKR_OK ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION);
        // The forced answer goes away before the session closes, so closing and the next round
        // start with the card's normal answers.
        card->tweak = nullptr;
        ASSERT_EQ(p11->C_CloseSession(h), CKR_OK);  // the token's last session: the login ends
    }
}

TEST_F(KazTokenDriver, LoginFailingInPcscIsAGeneralErrorNeverSuccess) {
    CK_SESSION_HANDLE h = open();
    // The transmission itself fails, so there is no status word to translate. The PC/SC code is
    // logged in its place.
    fakepcsc::failCall(fakepcsc::Call::Transmit, SCARD_E_NOT_TRANSACTED);
    EXPECT_EQ(login(h), CKR_GENERAL_ERROR);
    EXPECT_TRUE(loggedWith("KAZTOKEN Login error: ", (unsigned long)SCARD_E_NOT_TRANSACTED));
    // The module must not have noted a login: it refuses the logout as it does for any session
    // that is not logged in.
    EXPECT_EQ(p11->C_Logout(h), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(KazTokenDriver, WrongAndRightPinOnTheCard) {
    CK_SESSION_HANDLE h = open();
    EXPECT_EQ(login(h, "87654321"), CKR_PIN_INCORRECT);
    // One wrong attempt costs one retry on the card itself, which shows that the PIN was really
    // compared there.
    EXPECT_EQ(card->retriesLeft(), KazTokenSim::kMaxRetries - 1);
    EXPECT_EQ(login(h), CKR_OK);
    EXPECT_TRUE(card->loggedIn());
    ASSERT_EQ(p11->C_CloseSession(h), CKR_OK);
    // Set only after the session with the good login is closed. With no retries left even the
    // right PIN is answered as locked.
    card->setRetriesLeft(0);
    CK_SESSION_HANDLE h2 = open();
    EXPECT_EQ(login(h2), CKR_PIN_LOCKED);
}

TEST_F(KazTokenDriver, PinLongerThanTheTokenTakesIsRefusedUnsent) {
    CK_SESSION_HANDLE h = open();
    clearLog();
    // 33 is the first length refused, and 300 would not even fit the one-byte length field of the
    // command. Neither may reach the card.
    EXPECT_EQ(login(h, std::string(33, '1')), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(login(h, std::string(300, '1')), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(traffic(), 0u);
    // The longest PIN allowed goes out whole. It is refused by the card as wrong, not by the
    // length check.
    EXPECT_EQ(login(h, std::string(32, '1')), CKR_PIN_INCORRECT);
    EXPECT_EQ(commands(), (std::vector<Bytes>{verifyCmd(std::string(32, '1'))}));
}

TEST_F(KazTokenDriver, Logout) {
    CK_SESSION_HANDLE h = openLoggedIn();
    clearLog();
    EXPECT_EQ(p11->C_Logout(h), CKR_OK);
    EXPECT_EQ(sent(), (std::vector<Sent>{{kLogout, 4}}));
    EXPECT_FALSE(card->loggedIn());
    EXPECT_TRUE(debuglog::contains("KAZTOKEN Logout CKR_OK"));
    clearLog();
    // The second logout is answered from the module's own state, so the card sees no command.
    EXPECT_EQ(p11->C_Logout(h), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(traffic(), 0u);
    ASSERT_EQ(login(h), CKR_OK);
    failCommand(1, 0x6F00);
    EXPECT_EQ(p11->C_Logout(h), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(loggedWith("KAZTOKEN Logout CKR_FUNCTION_FAILED", 0x6F00));
}

// ---------------------------------------------------------------- enumeration

TEST_P(KazTokenObjects, EnumerationListsContainersInTheirOrder) {
    clearLog();
    open();
    ASSERT_EQ(ulObjCount, 5u);
    struct Record {
        CK_OBJECT_CLASS cls;
        uint8_t id;
        std::string label;
        CK_KEY_TYPE keyType;
    };
    // The order inside a container depends on the key kind: public before private for RSA, private
    // before public for GOST. A certificate comes after the keys. The handle constants of the
    // fixture rely on these positions.
    const Record expected[] = {
        {CKO_PUBLIC_KEY, 1, KazTokenSim::kRsaLabel, CKK_RSA},
        {CKO_PRIVATE_KEY, 1, KazTokenSim::kRsaLabel, CKK_RSA},
        {CKO_CERTIFICATE, 1, KazTokenSim::kRsaLabel, 0},
        {CKO_PRIVATE_KEY, 2, KazTokenSim::kGostLabel, CKK_VORT_GOST},
        {CKO_PUBLIC_KEY, 2, KazTokenSim::kGostLabel, CKK_VORT_GOST},
    };
    for (CK_OBJECT_HANDLE i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        const VORT_OBJECT &o = object(i);
        const Record &r = expected[i - 1];
        EXPECT_EQ(o.hObject, i);
        EXPECT_EQ(o.tokenType, CK_ULONG(TOKEN_TYPE_KT));
        EXPECT_EQ(o.objClass, r.cls);
        EXPECT_EQ(o.bPrivate, r.cls == CKO_PRIVATE_KEY);
        EXPECT_EQ(labelOf(i), r.label);
        EXPECT_EQ(std::string(o.name, o.name + o.nameLen), r.label);
        EXPECT_EQ(o.id[0], r.id);
        EXPECT_EQ(o.bToken, CK_TRUE);
        EXPECT_EQ(o.bModifiable, CK_FALSE);
        if (r.cls == CKO_PUBLIC_KEY) {
            EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(i).keyType, r.keyType);
        }
        if (r.cls == CKO_PRIVATE_KEY) {
            EXPECT_EQ(attrs<VORT_PRIVKEY_ATTRS>(i).keyType, r.keyType);
        }
    }
    // Two containers give room for 6 records and 5 are in use, so the last one must be marked as
    // unused.
    EXPECT_EQ(VORTObj[5].hObject, OBJECT_HANDLE_UNUSED);  // 3 records per container allocated
    // Only what identifies the objects is read: no key value, no certificate body.
    const std::vector<Bytes> expectedCommands{kSelectMapPath,
                                              selectMapById(t0()),
                                              {0x00, 0xB0, 0x00, 0x00, 4 + 34 + 34},
                                              selectFile(kPriv, 1, true, t0()),
                                              selectFile(kCert, 1, true, t0()),
                                              selectFile(kPriv, 2, true, t0()),
                                              selectFile(kCert, 2, true, t0())};
    // The map is read with one command of 72 bytes, 4 and then 34 for each of the two containers.
    // After it each container costs two SELECTs, one for the private key file and one for the
    // certificate file.
    EXPECT_EQ(commandsWithoutGetResponse(), expectedCommands);
    // Under T=0 a command that carries data has no Le byte, so each of these SELECTs is one byte
    // shorter. The reply is then fetched with GET RESPONSE.
    EXPECT_EQ(selectMapById(t0()).size(), t0() ? 7u : 8u);
    EXPECT_EQ(selectFile(kPriv, 1, true, t0()).size(), t0() ? 13u : 14u);
    EXPECT_EQ(kSelectMapPath.size(), 11u);
    for (const auto &s : sent()) {
        if (s.command[1] == 0xA4) {
            // 258 leaves room for a full 256-byte template and the status word. The selection by
            // path needs only the status.
            EXPECT_EQ(s.capacity, s.command == kSelectMapPath ? 4u : 258u);
        }
    }
    // The GOST container has no certificate. That is logged with the card's 6A 82 and does not
    // fail the enumeration.
    EXPECT_TRUE(loggedWith("KAZTOKEN ObjectsInit APDU no certificate ", 0x6A82));
    EXPECT_TRUE(debuglog::contains("KAZTOKEN ObjectsInit CKR_OK"));
}

class KazTokenOddContainers : public KazTokenTest {
protected:
    void layOut(KazTokenSim &c) override {
        c.addContainer(1, "keys only", KazTokenSim::KeyKind::Rsa);
        c.addContainer(2, "other key", KazTokenSim::KeyKind::Gost, KazTokenSim::testCertificate());
        c.addContainer(3, "gost", KazTokenSim::KeyKind::Gost);
        // Container 2's private key carries a template of another kind.
        Bytes fcp = c.containerFile(kPriv, 2)->fcp;
        // The file stays in place and can be selected, so it is the content of the template, not a
        // missing file, that makes the driver pass over both keys.
        fcp[16] = 0x44;
        c.setTemplate({0x1000, 0x1000, 0x6002, 2}, fcp);
    }
};

TEST_F(KazTokenOddContainers, MissingCertificateAndForeignKeyFiles) {
    open();
    // Two keys from container 1, one certificate from container 2 and two keys from container 3.
    // Skipped records leave no gap in the handles.
    ASSERT_EQ(ulObjCount, 5u);
    EXPECT_EQ(object(1).objClass, CKO_PUBLIC_KEY);
    EXPECT_EQ(object(2).objClass, CKO_PRIVATE_KEY);
    EXPECT_EQ(object(3).objClass, CKO_CERTIFICATE);  // container 2: only its certificate
    EXPECT_EQ(object(3).id[0], 2);
    EXPECT_EQ(object(4).objClass, CKO_PRIVATE_KEY);
    EXPECT_EQ(object(5).objClass, CKO_PUBLIC_KEY);
}

TEST_F(KazTokenOddContainers, AMapEntryWithoutItsPrivateKeyFailsTheEnumeration) {
    // The map still names container 3. A missing certificate is normal, but a missing private key
    // file contradicts the map and ends the enumeration.
    card->removeFile({0x1000, 0x1000, 0x6002, 3});
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(openRv(h), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(loggedWith("KAZTOKEN ObjectsInit 2 APDU select map file error ", 0x6A82));
    // Containers 1 and 2 had been read without error by then, and still none of their records may
    // remain.
    EXPECT_EQ(ulObjCount, 0u);  // no part of a table is kept
    EXPECT_EQ(VORTObj, nullptr);
    EXPECT_EQ(oiFlags & 1, 1u);
}

class KazTokenNoMap : public BothProtocols {
protected:
    // Nothing is laid out, so the card has neither containers nor a map file.
    void layOut(KazTokenSim &) override {}
};
KAZTOKEN_BOTH_PROTOCOLS(KazTokenNoMap);

TEST_P(KazTokenNoMap, EnumerationCreatesTheMapDirectoryOrAcceptsItsRefusal) {
    // Before a login the card refuses the directory (69 82): no objects.
    clearLog();
    CK_SESSION_HANDLE h = open();
    EXPECT_EQ(commandsWithoutGetResponse(), (std::vector<Bytes>{kSelectMapPath, kSelectTop, kCreateMapDir}));
    // No data is wanted from these commands, hence 4 bytes of room. GET RESPONSE gets exactly the
    // length it asks for plus the status word: 16 bytes asked would give 18.
    for (const auto &s : sent()) EXPECT_EQ(s.capacity, s.command[1] == 0xC0 ? s.command[4] + 2u : 4u);
    EXPECT_EQ(ulObjCount, 0u);
    EXPECT_EQ(VORTObj, nullptr);
    EXPECT_FALSE(debuglog::contains("KAZTOKEN ObjectsInit CKR_OK"));
    EXPECT_EQ(card->find({0x1000, 0x1010}), nullptr);
    // Even without a map on the card the module holds an empty one in memory, just its 4-byte
    // header. The length is passed because the text contains zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(mapFile), 4), std::string("\x01\x00\x00\x10", 4));
    EXPECT_EQ(mapFileLen, 4u);

    // Logged in, the directory is made; once there, 6A 89 passes too.
    ASSERT_EQ(login(h), CKR_OK);
    EXPECT_EQ(fObjectsInitKT(&stVORTTokens, h), 0u);
    EXPECT_NE(card->find({0x1000, 0x1010}), nullptr);
    // The second run still finds no map file and tries to create the directory again. The answer
    // that it exists counts as success.
    EXPECT_EQ(fObjectsInitKT(&stVORTTokens, h), 0u);

    // Any other refusal than these two is a card error, so the enumeration answers 2 and logs the
    // status.
    card->tweak = answer({0x00, 0xE0}, 0x6A84);
    EXPECT_EQ(fObjectsInitKT(&stVORTTokens, h), 2u);
    EXPECT_TRUE(loggedWith("KAZTOKEN ObjectsInit APDU create map file error ", 0x6A84));
}

TEST_F(KazTokenDriver, EnumerationFailuresAreCardErrors) {
    CK_SESSION_HANDLE h = open();
    const Refusal cases[] = {
        {1, 0x6F00, 2, "KAZTOKEN ObjectsInit 1 APDU select map file error "},
        {2, 0x6A82, 2, "KAZTOKEN ObjectsInit 2 APDU select map file error "},
        {3, 0x6B00, 2, "KAZTOKEN readBinary APDU select map file error "},
        {4, 0x6F00, 2, "KAZTOKEN ObjectsInit 2 APDU select map file error "},
    };
    // Command 1 selects the map by path, 2 selects it by identifier, 3 reads it and 4 selects the
    // first private key. Commands 2 and 4 log the same text, so the status tells them apart.
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.command);
        debuglog::clear();
        failCommand(c.command, c.status);
        EXPECT_EQ(fObjectsInitKT(&stVORTTokens, h), c.result);
        EXPECT_TRUE(loggedWith(c.text, c.status));
    }
    // A SELECT reply without a template.
    card->tweak = [](const Bytes &c) -> std::optional<Bytes> {
        // The status is good but the template is empty. The driver needs the contents of the
        // template, so success alone is not enough.
        if (c == selectMapById(false)) return Bytes{0x6F, 0x00, 0x90, 0x00};
        return std::nullopt;
    };
    EXPECT_EQ(fObjectsInitKT(&stVORTTokens, h), 2u);
    EXPECT_TRUE(debuglog::contains("KAZTOKEN Parse TLV error "));
}

TEST_F(KazTokenDriver, MapLargerThanItsImageIsReportedAndTheSessionStillOpens) {
    Bytes image = mapImage({{1, KazTokenSim::kRsaLabel}});
    // One byte more than the 2048 that fit. The first entry stays valid and the rest is filling,
    // so only the size can be at fault.
    image.resize(2049, 'x');
    card->setMapFile(image);
    refresh();
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(openRv(h), CKR_OK);
    // The result 3 keeps this case apart from the card errors, which give 2. Opening the session
    // goes on with it, as the line above shows.
    EXPECT_EQ(fObjectsInitKT(&stVORTTokens, h), 3u);
    EXPECT_TRUE(debuglog::contains("KAZTOKEN readBinary 2 buffer too small error"));
}

TEST_F(KazTokenDriver, AMapBreakingItsLimitsListsWhatFitsAndIsNotRewritten) {
    // Appends a third entry with a 45-character label, longer than an entry may have, behind two
    // good ones.
    card->setMapFile(cat({card->mapFile().value(), {3}, text(std::string(45, 'z')), {0}}));
    refresh();
    CK_SESSION_HANDLE h = openLoggedIn();
    EXPECT_EQ(ulObjCount, 5u);
    // The five objects of the good entries remain usable for reading. This flag is what blocks
    // every operation that would have to write the map back.
    EXPECT_FALSE(mapFileSound);
    const Bytes before = card->mapFile().value();
    clearLog();
    // Deletion and key generation both rewrite the map, so both are refused. The comparison with
    // the bytes saved before shows that the card's map is left exactly as it was.
    EXPECT_EQ(p11->C_DestroyObject(h, kGostPriv), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(debuglog::contains("KAZTOKEN DestroyObject map file breaks its limits"));
    CK_MECHANISM gen{CKM_VORT_GOST_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(p11->C_GenerateKeyPair(h, &gen, nullptr, 0, nullptr, 0, &pub, &priv), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(debuglog::contains("KAZTOKEN GenerateKeyPair map file breaks its limits"));
    EXPECT_EQ(card->mapFile(), before);
    for (const Bytes &c : commands()) EXPECT_NE(c[1], 0xE4) << "nothing is deleted";
}

// ---------------------------------------------------------------- public keys

TEST_P(KazTokenObjects, PublicKeysAreReadOnceOnDemand) {
    CK_SESSION_HANDLE h = openLoggedIn();  // the private key's modulus is the user's
    clearLog();
    EXPECT_EQ(attribute(h, kRsaPub, CKA_MODULUS), sim::rsa::modulus(KazTokenSim::testRsaKey()));
    // The fourth byte is the container, and the Le of 00 asks for 256 bytes, which with the status
    // word need the 258 bytes of room.
    EXPECT_EQ(sent(), (std::vector<Sent>{{{0x00, 0x46, 0x81, 0x01, 0x00}, 258}}));
    EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(kRsaPub).modulusBits, 2048u);
    EXPECT_TRUE(debuglog::contains("KAZTOKEN GetPublicKey CKR_OK"));
    clearLog();
    // Reading the public key fills in the private key of the same container too, so this query
    // needs no command.
    EXPECT_EQ(attribute(h, kRsaPriv, CKA_MODULUS), sim::rsa::modulus(KazTokenSim::testRsaKey()));
    EXPECT_EQ(traffic(), 0u);

    clearLog();
    EXPECT_EQ(attribute(h, kGostPub, CKA_VALUE), KazTokenSim::gostPublic(KazTokenSim::testGostKey(2)));
    // Container 2 this time. The 66 bytes of room are the 64-byte key and the status word.
    EXPECT_EQ(sent(), (std::vector<Sent>{{{0x00, 0x46, 0x81, 0x02, 0x42}, 66}}));
    EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(kGostPub).valueLen, 64u);

    // Any other class reads nothing.
    clearLog();
    // The certificate shares the container with a key, but its class is checked first. The call
    // succeeds without doing anything.
    EXPECT_EQ(fGetPublicKeyKT(&stVORTTokens, h, kRsaCert), 0u);
    EXPECT_EQ(traffic(), 0u);
}

TEST_P(KazTokenObjects, PublicKeyFailuresLeaveTheValueUnread) {
    CK_SESSION_HANDLE h = open();
    failCommand(1, 0x6A88);
    EXPECT_EQ(fGetPublicKeyKT(&stVORTTokens, h, kRsaPub), 2u);
    EXPECT_TRUE(loggedWith("KAZTOKEN GetPublicKey APDU get RSA public key error ", 0x6A88));
    // Zero bits mean not read yet. The query at the end relies on that to ask the card once more.
    EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(kRsaPub).modulusBits, 0u);
    failCommand(1, 0x6A88);
    EXPECT_EQ(fGetPublicKeyKT(&stVORTTokens, h, kGostPub), 2u);
    EXPECT_TRUE(loggedWith("KAZTOKEN GetPublicKey APDU get GOST public key error ", 0x6A88));
    EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(kGostPub).valueLen, 0u);
    clearLog();
    // The bit count is not known before the key is read, so even this small attribute costs one
    // command.
    EXPECT_EQ(attribute(h, kRsaPub, CKA_MODULUS_BITS).size(), sizeof(CK_ULONG));  // tried again
    EXPECT_EQ(traffic(), 1u);
}

class KazTokenT0 : public KazTokenTest {
protected:
    // Fixed to T=0 because the reply in chunks exists only there: 61 xx announces more data and
    // GET RESPONSE fetches it.
    Protocol protocol() const override { return Protocol::T0; }
};

TEST_F(KazTokenT0, KeyRepliesBeyondTheirFieldsAreRefused) {
    // A T=0 card may chain more data than the fields hold.
    CK_SESSION_HANDLE h = open();
    struct Case {
        CK_OBJECT_HANDLE handle;
        size_t bytes;
        const char *text;
    };
    for (const Case c : {Case{kRsaPub, 300, "KAZTOKEN GetPublicKey RSA modulus length error "},
                         Case{kGostPub, 66, "KAZTOKEN GetPublicKey GOST public key length error "}}) {
        Bytes chain(c.bytes, 0x5A);
        // For 300 bytes the key command gets 61 00, the first GET RESPONSE gives 256 bytes and 61
        // 2C for the 44 left, the second gives those and 90 00. The 66 GOST bytes come in a single
        // piece.
        card->tweak = [&](const Bytes &cmd) -> std::optional<Bytes> {
            if (startsWith(cmd, {0x00, 0x46, 0x81})) return sw(0x6100);
            if (!startsWith(cmd, {0x00, 0xC0})) return std::nullopt;
            const size_t n = std::min<size_t>(chain.size(), 256);
            Bytes part(chain.begin(), chain.begin() + long(n));
            chain.erase(chain.begin(), chain.begin() + long(n));
            return cat({part, chain.empty() ? sw(0x9000) : sw(uint16_t(0x6100 | chain.size()))});
        };
        debuglog::clear();
        EXPECT_EQ(fGetPublicKeyKT(&stVORTTokens, h, c.handle), 2u);
        EXPECT_TRUE(loggedWith(c.text, c.bytes));
        const auto &a = attrs<VORT_PUBKEY_ATTRS>(c.handle);
        // One field belongs to RSA and the other to GOST, so a sum of zero covers both cases of
        // the loop.
        EXPECT_EQ(a.modulusBits + a.valueLen, 0u);
    }
}

// ---------------------------------------------------------------- certificates

// What the card fails to deliver is no empty value: the query answers the
// failure, and the next one reads the card again.
TEST_P(KazTokenObjects, UndeliveredCertificateOrKeyAnswersTheFailure) {
    CK_SESSION_HANDLE h = open();
    for (auto [object, type] : {std::pair{kRsaCert, CKA_SUBJECT}, std::pair{kRsaPub, CKA_MODULUS},
                                std::pair{kGostPub, CKA_VALUE}}) {
        SCOPED_TRACE(object);
        // Only one command is refused, so the first query fails and the same query right after it
        // must succeed.
        failCommand(1, 0x6A82);
        CK_ATTRIBUTE a{type, nullptr, 0};
        EXPECT_EQ(p11->C_GetAttributeValue(h, object, &a, 1), CKR_DEVICE_ERROR);
        EXPECT_FALSE(attribute(h, object, type).empty());
    }
    EXPECT_EQ(attribute(h, kRsaCert, CKA_VALUE), KazTokenSim::testCertificate());
    // The value read just above would otherwise be at hand. After the table is read anew the last
    // query needs the card again, and that card has been taken away.
    rereadTable();
    CK_ATTRIBUTE cls{CKA_CLASS, nullptr, 0};
    ASSERT_EQ(p11->C_GetAttributeValue(h, kRsaCert, &cls, 1), CKR_OK);  // the table is read
    fakepcsc::removeCard(reader);
    CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(p11->C_GetAttributeValue(h, kRsaCert, &a, 1), CKR_DEVICE_REMOVED);
}

TEST_P(KazTokenObjects, CertificateIsReadOnceOnDemand) {
    CK_SESSION_HANDLE h = open();
    const size_t size = card->containerFile(kCert, 1)->data.size();
    // Makes sure that the file needs more than one read, so the loop below has full blocks to
    // expect.
    ASSERT_GT(size, 256u);
    clearLog();
    EXPECT_EQ(attribute(h, kRsaCert, CKA_VALUE), KazTokenSim::testCertificate());
    std::vector<Bytes> expected{selectFile(kCert, 1, true, t0())};
    // The third byte is the high byte of the offset, so block i starts at i times 256, and Le 00
    // asks for 256 bytes. A file of 700 bytes would be read at 0000 and 0100 in full, then at 0200
    // with Le BC for the last 188.
    for (size_t i = 0; i < size / 256; ++i) expected.push_back({0x00, 0xB0, uint8_t(i), 0x00, 0x00});
    expected.push_back({0x00, 0xB0, uint8_t(size / 256), 0x00, uint8_t(size % 256)});
    EXPECT_EQ(commandsWithoutGetResponse(), expected);
    EXPECT_TRUE(debuglog::contains("KAZTOKEN GetCertificate CKR_OK"));
    const auto &c = attrs<VORT_CERT_ATTRS>(kRsaCert);
    // Eight characters as year, month and day. The length is given explicitly so that the
    // comparison does not depend on a terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&c.startDate), 8), "20150218");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&c.endDate), 8), "20500217");
    EXPECT_GT(c.issuerLen, 0u);
    EXPECT_GT(c.subjectLen, 0u);
    // The serial number is kept as its whole DER INTEGER: tag 02, length 04 and then the four
    // bytes of the number.
    EXPECT_EQ(Bytes(c.serialNumber, c.serialNumber + c.serialNumberLen), (Bytes{0x02, 0x04, 0x4B, 0x5A, 0x03, 0x01}));
    clearLog();
    // Issuer, subject, dates and serial number were all taken from the one read, so this costs no
    // traffic.
    EXPECT_FALSE(attribute(h, kRsaCert, CKA_ISSUER).empty());
    EXPECT_EQ(traffic(), 0u);
    EXPECT_EQ(fGetCertificateKT(&stVORTTokens, h, kRsaPub), 0u);  // not a certificate
    EXPECT_EQ(traffic(), 0u);
}

TEST_F(KazTokenDriver, CertificateReadFailuresLeaveItUnread) {
    CK_SESSION_HANDLE h = open();
    // The number of the last read: one SELECT, then size / 256 full blocks, then the remainder.
    // For 700 bytes that is 2 + 2 = 4. Full blocks and the remainder log different texts, so both
    // need a case.
    const unsigned rest = unsigned(2 + card->containerFile(kCert, 1)->data.size() / 256);
    struct Case {
        unsigned command;
        const char *text;
    };
    for (const Case c : {Case{1, "KAZTOKEN GetCertificate APDU no certificate "},
                         Case{2, "KAZTOKEN GetCertificate APDU read cert error "},
                         Case{rest, "KAZTOKEN GetCertificate APDU select map file error "}}) {
        SCOPED_TRACE(c.command);
        debuglog::clear();
        failCommand(c.command, 0x6F00);
        EXPECT_EQ(fGetCertificateKT(&stVORTTokens, h, kRsaCert), 2u);
        EXPECT_TRUE(loggedWith(c.text, 0x6F00));
        EXPECT_EQ(attrs<VORT_CERT_ATTRS>(kRsaCert).valueLen, 0u);
    }
    // Not a gzip member, and a file beyond the 4096-byte buffer.
    card->setCertificateBody(1, Bytes(100, 0xAB));
    EXPECT_EQ(fGetCertificateKT(&stVORTTokens, h, kRsaCert), 2u);
    EXPECT_TRUE(debuglog::contains("KAZTOKEN GetCertificate cert ungzip error "));
    // 4097 goes over the buffer with the one-byte remainder, 4352 with a seventeenth full block
    // and no remainder. The size is reported in both cases before any unpacking is tried.
    for (size_t size : {4097u, 4352u}) {
        card->setCertificateBody(1, Bytes(size, 0x1F));
        debuglog::clear();
        EXPECT_EQ(fGetCertificateKT(&stVORTTokens, h, kRsaCert), 2u);
        EXPECT_TRUE(debuglog::contains("KAZTOKEN GetCertificate cert file too big error"));
    }
    EXPECT_EQ(attrs<VORT_CERT_ATTRS>(kRsaCert).valueLen, 0u);
}

TEST_F(KazTokenDriver, CertificateStorageWritesTheCompressedBody) {
    CK_SESSION_HANDLE h = openLoggedIn();
    const Bytes der = KazTokenSim::testCertificate();
    // Container 2 holds the GOST pair and has no certificate yet, so this is a first store and not
    // a replacement.
    CertTemplate templ(der, 2);
    clearLog();
    CK_OBJECT_HANDLE out = 0;
    ASSERT_EQ(p11->C_CreateObject(h, templ.attrs, 4, &out), CKR_OK);
    EXPECT_EQ(out, 6u);  // the certificate record of the container, in the table read again
    const Bytes body = card->containerFile(kCert, 2)->data;
    EXPECT_EQ(gunzip(body), der);
    auto c = sent();
    ASSERT_GE(c.size(), 6u);
    EXPECT_EQ(c[0], (Sent{kSelectCertDir, 4}));
    EXPECT_EQ(c[1], (Sent{selectFile(kCert, 2, true), 258}));  // no old certificate to keep
    EXPECT_EQ(c[2], (Sent{{0x00, 0xE4, 0x00, 0x00, 0x02, 0x00, 0x02}, 4}));
    // The DELETE goes out even though there is nothing to delete, and its refusal does not stop
    // the store.
    EXPECT_EQ(fakepcsc::apduLog()[2].response, sw(0x6A82));  // not looked at
    EXPECT_EQ(c[3], (Sent{createEf(0x00, 0x02, body.size()), 4}));
    // One command writes at most 255 bytes, the largest value of a one-byte Lc. The file was
    // created with its exact size before.
    EXPECT_EQ(c[4].command, cat({{0x00, 0xD6, 0x00, 0x00, 0xFF}, Bytes(body.begin(), body.begin() + 255)}));
    EXPECT_TRUE(debuglog::contains("KAZTOKEN CreateObject CKR_OK"));
    // The table is read again: the GOST container now has its certificate.
    ASSERT_EQ(ulObjCount, 6u);
    EXPECT_EQ(object(6).objClass, CKO_CERTIFICATE);
    EXPECT_EQ(attribute(h, 6, CKA_VALUE), der);
}

TEST_F(KazTokenDriver, CertificateTargetIsTheLaterOfIdAndMatchingLabel) {
    CK_SESSION_HANDLE h = openLoggedIn();
    const Bytes der = KazTokenSim::testCertificate();
    const CertTemplate base(der, 0);
    uint8_t id1 = 1, none = 0xFF, two[2] = {1, 2};
    const std::string gost = KazTokenSim::kGostLabel, unknown = "no such label";
    // Class, token and value, then the attributes naming the target.
    auto templ = [&](std::vector<CK_ATTRIBUTE> extra) {
        // The copied attributes still point into base and der, which live until the end of the
        // test.
        std::vector<CK_ATTRIBUTE> t(base.attrs, base.attrs + 3);
        t.insert(t.end(), extra.begin(), extra.end());
        return t;
    };
    // The list is taken by value because C_CreateObject wants a pointer it may write through.
    auto create = [&](std::vector<CK_ATTRIBUTE> t) {
        CK_OBJECT_HANDLE o;
        return p11->C_CreateObject(h, t.data(), CK_ULONG(t.size()), &o);
    };
    const CK_ATTRIBUTE byLabel{CKA_LABEL, const_cast<char *>(gost.data()), CK_ULONG(gost.size())};
    const CK_ATTRIBUTE byId{CKA_ID, &id1, 1};
    // The ID names container 1 and the label container 2. The label stands later in the template,
    // so container 2 gets the certificate.
    ASSERT_EQ(create(templ({byId, byLabel})), CKR_OK);
    EXPECT_NE(card->containerFile(kCert, 2), nullptr);
    card->removeFile({0x1000, 0x1000, 0x6004, 2});
    // Emptied so that the certificate found there after the next store can only be the new one.
    card->setCertificateBody(1, {});
    // The same two attributes the other way round: now the ID is the later one and container 1 is
    // the target. Container 2 must stay without a certificate.
    ASSERT_EQ(create(templ({byLabel, byId})), CKR_OK);
    EXPECT_EQ(card->containerFile(kCert, 2), nullptr);
    EXPECT_EQ(gunzip(card->containerFile(kCert, 1)->data), der);

    clearLog();
    // An ID or label that matches no container leaves the store without a target, while an ID of
    // two bytes is invalid in itself. All three are refused before anything is sent.
    EXPECT_EQ(create(templ({{CKA_ID, &none, 1}})), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(create(templ({{CKA_LABEL, const_cast<char *>(unknown.data()), CK_ULONG(unknown.size())}})),
              CKR_TEMPLATE_INCOMPLETE);
    EXPECT_TRUE(debuglog::contains("KAZTOKEN CreateObject CKR_TEMPLATE_INCOMPLETE"));
    EXPECT_EQ(create(templ({{CKA_ID, two, 2}})), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(traffic(), 0u);
}

TEST_F(KazTokenDriver, CertificateStorageFailures) {
    CK_SESSION_HANDLE h = openLoggedIn();
    const Bytes der = KazTokenSim::testCertificate();
    // Container 1 already has a certificate. Without one there would be no old body to read and
    // the third case could not occur.
    CertTemplate templ(der, 1);
    struct Case {
        Bytes command;
        const char *text;
    };
    for (const Case &c : {Case{kSelectCertDir, "KAZTOKEN CreateObject 1 APDU write certificate error "},
                          Case{selectFile(kCert, 1, true), "KAZTOKEN CreateObject 2 APDU write certificate error "},
                          Case{{0x00, 0xB0}, "KAZTOKEN CreateObject read old certificate error "},
                          Case{{0x00, 0xE0}, "KAZTOKEN CreateObject 3 APDU write certificate error "},
                          Case{{0x00, 0xD6}, "KAZTOKEN CreateObject write binary error "}}) {
        SCOPED_TRACE(c.text);
        findAll(h);  // the failed store before marked the table: read it now
        debuglog::clear();
        bool refused = false;
        // Installed only after findAll: the enumeration reads the map with 00 B0 as well and would
        // use up the refusal meant for the old certificate.
        card->tweak = [&](const Bytes &cmd) -> std::optional<Bytes> {
            // Only the first matching command is refused. Later ones of the same kind, whatever
            // the driver still sends after the failure, get the card's normal answer.
            if (refused || !startsWith(cmd, c.command)) return std::nullopt;
            refused = true;
            return sw(0x6581);
        };
        CK_OBJECT_HANDLE o;
        EXPECT_EQ(p11->C_CreateObject(h, templ.attrs, 4, &o), CKR_FUNCTION_FAILED);
        EXPECT_TRUE(debuglog::contains(c.text));
        card->tweak = nullptr;  // it refers to this round's flag
    }
}

// ---------------------------------------------------------------- random

TEST_F(KazTokenDriver, RandomBytesComeFromGetChallenge) {
    CK_SESSION_HANDLE h = open();
    clearLog();
    Bytes buf(257);
    EXPECT_EQ(p11->C_GenerateRandom(h, buf.data(), 16), CKR_OK);
    EXPECT_EQ(p11->C_GenerateRandom(h, buf.data(), 256), CKR_OK);
    // 256 does not fit the one-byte Le and is written as 00. The room is always the number of
    // bytes asked for plus the status word.
    EXPECT_EQ(sent(), (std::vector<Sent>{{{0x00, 0x84, 0x00, 0x00, 0x10}, 18}, {{0x00, 0x84, 0x00, 0x00, 0x00}, 258}}));
    EXPECT_TRUE(debuglog::contains("KAZTOKEN GenerateRandom CKR_OK"));
    // More than one command carries: as many commands as needed.
    clearLog();
    EXPECT_EQ(p11->C_GenerateRandom(h, buf.data(), 257), CKR_OK);
    EXPECT_EQ(sent(), (std::vector<Sent>{{{0x00, 0x84, 0x00, 0x00, 0x00}, 258}, {{0x00, 0x84, 0x00, 0x00, 0x01}, 3}}));
    // The driver itself still takes no more than one command's worth.
    clearLog();
    // Called directly, below the splitting that C_GenerateRandom has just shown with 256 + 1.
    EXPECT_EQ(fGenerateRandomKT(&stVORTTokens, h, buf.data(), 257), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(loggedWith("KAZTOKEN GenerateRandom error too big len ", 257));
    EXPECT_EQ(fGenerateRandomKT(&stVORTTokens, h, buf.data(), 0), CKR_OK);  // nothing asked, nothing sent
    EXPECT_EQ(traffic(), 0u);

    failCommand(1, 0x6A86);
    EXPECT_EQ(p11->C_GenerateRandom(h, buf.data(), 8), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(loggedWith("KAZTOKEN GenerateRandom APDU error ", 0x6A86));
    // Fewer bytes than asked are no random bytes of that length.
    card->tweak = [](const Bytes &c) -> std::optional<Bytes> {
        // A good status with 3 bytes instead of 8. Accepting it would leave 5 bytes of the
        // caller's buffer that did not come from the card.
        if (c[1] == 0x84) return Bytes{1, 2, 3, 0x90, 0x00};
        return std::nullopt;
    };
    EXPECT_EQ(p11->C_GenerateRandom(h, buf.data(), 8), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(loggedWith("KAZTOKEN GenerateRandom short reply ", 3));
}

// ---------------------------------------------------------------- deletion

TEST_F(KazTokenDriver, DeletionRemovesTheWholeContainer) {
    CK_SESSION_HANDLE h = openLoggedIn();
    clearLog();
    // The handle is that of the certificate only, but a container is deleted as a whole, so both
    // keys go with it.
    ASSERT_EQ(p11->C_DestroyObject(h, kRsaCert), CKR_OK);
    const Bytes remaining = mapImage({{2, KazTokenSim::kGostLabel}});
    auto c = sent();
    ASSERT_GE(c.size(), 10u);
    const std::vector<Sent> expected{{kSelectMapDir, 4},
                                     {kDeleteMap, 4},
                                     {createEf(0x10, 0x10, remaining.size()), 4},
                                     {cat({{0x00, 0xD6, 0x00, 0x00, uint8_t(remaining.size())}, remaining}), 2},
                                     {selectFile(kPub, 1, false), 4},
                                     {kDeleteSelected, 4},
                                     {selectFile(kPriv, 1, false), 4},
                                     {kDeleteSelected, 4},
                                     {selectFile(kCert, 1, false), 4},
                                     {kDeleteSelected, 4}};
    // The map is rewritten first with four commands, then each file takes a SELECT and a DELETE:
    // public key, private key, certificate. What follows the first ten commands is the table being
    // read again.
    EXPECT_EQ(std::vector<Sent>(c.begin(), c.begin() + 10), expected);
    EXPECT_EQ(card->mapFile(), remaining);
    for (uint8_t dir : {kPub, kPriv, kCert}) EXPECT_EQ(card->containerFile(dir, 1), nullptr);
    EXPECT_TRUE(debuglog::contains("KAZTOKEN DestroyObject CKR_OK"));
    // The table is read again: the GOST keys keep their handles, the RSA
    // container's are gone.
    ASSERT_EQ(ulObjCount, 2u);
    EXPECT_EQ(object(1).id[0], 2);
    // Record 1 is now a GOST key, yet its handle is still the old one. A handle is not the
    // position in the table, and a handle whose object is gone is not given to another.
    EXPECT_EQ(findAll(h), (std::vector<CK_OBJECT_HANDLE>{kGostPriv, kGostPub}));
    for (CK_OBJECT_HANDLE gone : {kRsaPub, kRsaPriv, kRsaCert})
        EXPECT_EQ(p11->C_DestroyObject(h, gone), CKR_OBJECT_HANDLE_INVALID);

    // A container without certificate: its map entry and both key files.
    clearLog();
    ASSERT_EQ(p11->C_DestroyObject(h, kGostPub), CKR_OK);
    // The last container is gone but the map file stays, as a map without entries.
    EXPECT_EQ(card->mapFile(), mapImage({}));
    EXPECT_EQ(card->containerFile(kPriv, 2), nullptr);
    EXPECT_EQ(ulObjCount, 0u);
}

TEST_F(KazTokenDriver, DeletionStopsAtTheFirstFailingCommand) {
    struct Case {
        unsigned command;  // after the map rewrite's four
        const char *text;
    };
    const Case cases[] = {
        {0, "KAZTOKEN DestroyObject update map file error "}, {5, "KAZTOKEN DestroyObject 1 APDU error "},
        {6, "KAZTOKEN DestroyObject 2 APDU error "},          {7, "KAZTOKEN DestroyObject 3 APDU error "},
        {8, "KAZTOKEN DestroyObject 4 APDU error "},          {9, "KAZTOKEN DestroyObject 5 APDU error "},
        {10, "KAZTOKEN DestroyObject 6 APDU error "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        // Every round takes a new card, since a failure in the middle leaves the old one with some
        // of its files deleted.
        card = std::make_shared<TweakableSim>(protocol());
        KazTokenSim::layOutStandard(*card);
        fakepcsc::insertCard(reader, card);
        refresh();
        CK_SESSION_HANDLE h = openLoggedIn();
        // Another card: its objects have handles of their own.
        CK_OBJECT_CLASS pub = CKO_PUBLIC_KEY;
        uint8_t id = 1;
        // The handle constants of the standard token do not hold here, so the key is looked up by
        // class and container number.
        const auto rsaPub = findAll(h, {{CKA_CLASS, &pub, sizeof pub}, {CKA_ID, &id, 1}});
        ASSERT_EQ(rsaPub.size(), 1u);
        debuglog::clear();
        // Case 0 fails the first command of the map rewrite. 5 and 6 belong to the public key, 7
        // and 8 to the private key, 9 and 10 to the certificate. A failure at 6 still has all
        // files and gives 2 map entries; at 7 the public key is gone and 1 entry is left.
        failCommand(c.command ? c.command : 1, 0x6F00);
        EXPECT_EQ(p11->C_DestroyObject(h, rsaPub[0]), CKR_FUNCTION_FAILED);
        EXPECT_TRUE(debuglog::contains(c.text));
        // Until a file has gone the map entry is put back; a deleted key
        // cannot be, and the entry stays out.
        EXPECT_EQ(card->mapEntries().size(), c.command >= 7 ? 1u : 2u);
    }
}

TEST_F(KazTokenDriver, DeletionOfAContainerNotInTheMapOrWithoutLoginFails) {
    CK_SESSION_HANDLE h = open();
    clearLog();
    // Refused from the session state alone, so neither the map nor a file is touched.
    EXPECT_EQ(p11->C_DestroyObject(h, kRsaPub), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(traffic(), 0u);
    EXPECT_EQ(card->mapEntries().size(), 2u);
    ASSERT_EQ(login(h), CKR_OK);
    // The map changed behind the table's back.
    card->setMapFile(mapImage({{2, KazTokenSim::kGostLabel}}));
    // Puts the card's shorter map into the module's memory as well, together with its length. The
    // object table still lists container 1, and so the two disagree.
    std::memcpy(mapFile, card->mapFile()->data(), card->mapFile()->size());
    mapFileLen = (unsigned long)card->mapFile()->size();
    clearLog();
    // The entry is looked for in memory before the first command, so a container that is not in
    // the map costs no traffic and loses no file.
    EXPECT_EQ(fDestroyObjectKT(&stVORTTokens, h, kRsaPub), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(loggedWith("KAZTOKEN DestroyObject update map file error ", 1));
    EXPECT_EQ(traffic(), 0u);
}

// ---------------------------------------------------------------- PIN change

TEST_F(KazTokenDriver, PinChangeInASessionNotLoggedInLogsTheCardOutAgain) {
    CK_SESSION_HANDLE h = open();
    clearLog();
    EXPECT_EQ(setPin(h, kPin, "abcdefgh"), CKR_OK);
    // The old PIN is verified first, and that logs the card in. As the session had no login of its
    // own, the closing logout takes the card back to where it was.
    EXPECT_EQ(sent(), (std::vector<Sent>{{verifyCmd(kPin), 2}, {changeCmd("abcdefgh"), 2}, {kLogout, 4}}));
    EXPECT_EQ(card->pin(), "abcdefgh");
    EXPECT_FALSE(card->loggedIn());
    EXPECT_TRUE(debuglog::contains("KAZTOKEN SetPin CKR_OK"));
    EXPECT_EQ(login(h, kPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(h, "abcdefgh"), CKR_OK);

    // Logged in, the card stays logged in.
    clearLog();
    EXPECT_EQ(setPin(h, "abcdefgh", std::string(32, 'p')), CKR_OK);
    // There is no logout at the end this time, because it would end the login the session already
    // had. The new PIN has the greatest length allowed.
    EXPECT_EQ(commands(), (std::vector<Bytes>{verifyCmd("abcdefgh"), changeCmd(std::string(32, 'p'))}));
    EXPECT_TRUE(card->loggedIn());
}

// A card that echoes VERIFY and CHANGE REFERENCE DATA in its replies:
// neither PIN is left in the module's reply buffers, after a login, a PIN
// change or a refused one.
TEST_F(KazTokenDriver, NoCopyOfAPinStaysInTheReplyBuffers) {
    // Two distinctive texts, so a match in the reply buffers cannot come from other data.
    const std::string oldPin = "Q7#old-canary", newPin = "N3w#new-canary";
    CK_SESSION_HANDLE h = open();
    echoCommands(*card, [](const Bytes &c) { return startsWith(c, {0x00, 0x20}) || startsWith(c, {0x00, 0x24}); });
    EXPECT_EQ(login(h, oldPin), CKR_OK);
    // Checked right after the login, before another command could overwrite the buffers and hide a
    // copy.
    EXPECT_FALSE(replyBuffersHold(text(oldPin)));
    clearLog();
    EXPECT_EQ(setPin(h, oldPin, newPin), CKR_OK);
    EXPECT_GE(commands().size(), 4u);  // both echoed
    EXPECT_FALSE(replyBuffersHold(text(oldPin)));
    EXPECT_FALSE(replyBuffersHold(text(newPin)));
}

TEST_F(KazTokenDriver, PinChangeRefusals) {
    CK_SESSION_HANDLE h = open();
    clearLog();
    // 7 and 33 lie just outside the range of 8 to 32 characters. The new PIN is checked before the
    // old one is sent, so a bad length costs no retry.
    EXPECT_EQ(setPin(h, kPin, "1234567"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(setPin(h, kPin, std::string(33, '1')), CKR_PIN_LEN_RANGE);
    EXPECT_TRUE(debuglog::contains("KAZTOKEN SetPin CKR_PIN_LEN_RANGE"));
    EXPECT_EQ(traffic(), 0u);

    // A wrong old PIN: no change is sent.
    card->tweak = answer({0x00, 0x20}, 0x63C1);
    EXPECT_EQ(setPin(h, "11111111", "22222222"), CKR_PIN_INCORRECT);
    // Nothing follows the refused VERIFY, not even a logout, since the card was never logged in.
    EXPECT_EQ(commands(), (std::vector<Bytes>{verifyCmd("11111111")}));
    EXPECT_TRUE(debuglog::contains("KAZTOKEN Login CKR_PIN_INCORRECT"));

    // A verification that failed otherwise does not let the change through either.
    for (uint16_t s : {uint16_t(0x6983), uint16_t(0x6A88)}) {
        clearLog();
        card->tweak = answer({0x00, 0x20}, s);
        // The result is that of the failed verification, translated as for a login.
        EXPECT_EQ(setPin(h, kPin, "22222222"), s == 0x6983 ? CKR_PIN_LOCKED : CKR_GENERAL_ERROR);
        EXPECT_EQ(commands(), (std::vector<Bytes>{verifyCmd(kPin)}));
    }
    EXPECT_EQ(card->pin(), kPin);
}

TEST_F(KazTokenDriver, PinChangeCardAnswers) {
    struct Case {
        uint16_t status;
        CK_RV result;
        const char *text;
    };
    // 63 C2 is treated differently from a login: there it means a wrong PIN, here only 63 00 does
    // and the rest is a general error.
    for (const Case c : {Case{0x6300, CKR_PIN_INCORRECT, "KAZTOKEN SetPin CKR_PIN_INCORRECT"},
                         Case{0x63C2, CKR_GENERAL_ERROR, "KAZTOKEN Login CKR_GENERAL_ERROR"}}) {
        SCOPED_TRACE(c.status);
        CK_SESSION_HANDLE h = open();
        clearLog();
        debuglog::clear();
        // Only the change is answered artificially. The VERIFY before it succeeds, which is why
        // the logout has to follow.
        card->tweak = answer({0x00, 0x24}, c.status);
        EXPECT_EQ(setPin(h, kPin, "22222222"), c.result);
        EXPECT_TRUE(debuglog::contains(c.text));
        // The logout closes the change whatever it gave.
        EXPECT_EQ(commands().back(), kLogout);
    }
    // A card logged in already answers 6F 86 to VERIFY: the change goes on.
    CK_SESSION_HANDLE h = open();
    card->tweak = [](const Bytes &cmd) -> std::optional<Bytes> {
        if (cmd[1] == 0x20) return sw(0x6F86);
        return std::nullopt;
    };
    // The module passes the answer on and does not count the session as logged in, so the real
    // login two lines further is still needed.
    ASSERT_EQ(login(h), CKR_USER_ALREADY_LOGGED_IN);
    card->tweak = nullptr;
    ASSERT_EQ(login(h), CKR_OK);
    card->tweak = answer({0x00, 0x20}, 0x6F86);
    // Here 6F 86 is no obstacle: the card is already verified and accepts the change.
    EXPECT_EQ(setPin(h, kPin, "33333333"), CKR_OK);
    EXPECT_EQ(card->pin(), "33333333");
    // A failing closing logout (of a session not logged in) is only logged.
    ASSERT_EQ(p11->C_Logout(h), CKR_OK);
    CK_SESSION_HANDLE h2 = open();
    card->tweak = answer(kLogout, 0x6F00);
    debuglog::clear();
    EXPECT_EQ(setPin(h2, "33333333", "44444444"), CKR_OK);
    // The number logged is the PKCS#11 result of the logout, not the card's 6F 00. The PIN has
    // been changed by then, so the call still reports success.
    EXPECT_TRUE(loggedWith("KAZTOKEN SetPin Logout error: ", CKR_FUNCTION_FAILED));
    EXPECT_TRUE(debuglog::contains("KAZTOKEN SetPin Continue"));
}

}  // namespace
