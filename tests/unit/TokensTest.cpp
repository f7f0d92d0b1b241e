#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sim/Factory.h"
#include "tokens/VORT_PKCS11_Tokens.h"
#include "unit/SlotFixture.h"

namespace {

struct FamilyInfo {
    const char *family;
    const sim::Bytes &atr;
    CK_SLOT_ID slot;
    const char *label;  // with the reader's last character
    const char *manufacturer, *model;
    CK_ULONG maxPin, minPin;
    CK_FLAGS rng;  // the families whose C_GenerateRandom draws from the card
};

TEST_F(SlotsTest, TokenInformationOfEachFamily) {
    const FamilyInfo families[] = {
        {"eToken 72K", sim::atrs::ET72K, 3, "eToken 1", "Aladdin", "eToken 72K", 31, 8, 0},
        {"JaCarta", sim::atrs::JaCarta, 2, "JaCarta 2", "Aladdin", "JaCarta PKI", 10, 8, CKF_RNG},
        {"KAZTOKEN", sim::atrs::KAZTOKEN, 1, "KAZTOKEN 3", "DigiFlow LLP", "KAZTOKEN", 32, 8, CKF_RNG},
        {"identity card", sim::atrs::NewIDC, 0, "Kazakhstan IDCard 4", "KZ", "KZIDCARD", 4, 4, 0},
    };
    fakepcsc::addReader("Reader 01", card(sim::atrs::ET72K));
    fakepcsc::addReader("Reader 02", card(sim::atrs::JaCarta));
    fakepcsc::addReader("Reader 03", card(sim::atrs::KAZTOKEN));
    fakepcsc::addReader("Reader 04", card(sim::atrs::NewIDC));
    ASSERT_EQ(slotList(CK_TRUE).size(), 4u);

    for (const auto &f : families) {
        SCOPED_TRACE(f.family);
        CK_TOKEN_INFO info;
        std::memset(&info, 0xCC, sizeof info);
        ASSERT_EQ(p11->C_GetTokenInfo(f.slot, &info), CKR_OK);
        EXPECT_EQ(text(info.label), padded(f.label, 32));
        EXPECT_EQ(text(info.manufacturerID), padded(f.manufacturer, 32));
        EXPECT_EQ(text(info.model), padded(f.model, 16));
        EXPECT_EQ(text(info.serialNumber), std::string(16, ' '));
        EXPECT_EQ(info.flags, CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED | f.rng);
        EXPECT_EQ(info.flags & ~CKF_RNG, 0x40Cu);
        EXPECT_EQ(info.ulMaxSessionCount, CK_EFFECTIVELY_INFINITE);
        EXPECT_EQ(info.ulSessionCount, 0u);
        EXPECT_EQ(info.ulMaxRwSessionCount, CK_EFFECTIVELY_INFINITE);
        EXPECT_EQ(info.ulRwSessionCount, 0u);
        EXPECT_EQ(info.ulMaxPinLen, f.maxPin);
        EXPECT_EQ(info.ulMinPinLen, f.minPin);
        EXPECT_EQ(info.ulTotalPublicMemory, 0u);
        EXPECT_EQ(info.ulFreePublicMemory, 0u);
        EXPECT_EQ(info.ulTotalPrivateMemory, 0u);
        EXPECT_EQ(info.ulFreePrivateMemory, 0u);
        EXPECT_EQ(info.hardwareVersion.major, 1);
        EXPECT_EQ(info.hardwareVersion.minor, 0);
        EXPECT_EQ(info.firmwareVersion.major, 1);
        EXPECT_EQ(info.firmwareVersion.minor, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(info.utcTime), 16), std::string(16, '\0'));
    }
}

TEST_F(SlotsTest, TokenSerialOfTheEToken72KIsBlankPaddedAndCutTo16Bytes) {
    fakepcsc::addReader("R", card(sim::atrs::ET72K));
    slotList(CK_FALSE);
    const struct {
        std::string serial;
        int len;
        std::string expected;
    } cases[] = {
        {"0123456789ABCDEFGHIJ", 20, "0123456789ABCDEF"},
        {"0123456789ABCDEFGHIJK", 99, "0123456789ABCDEF"},
        {"12345678", 8, "12345678        "},
        {std::string("1234\0\0\0\0", 8), 8, "1234            "},
        {"ignored", -3, std::string(16, ' ')},
        {"", 0, std::string(16, ' ')},
    };
    for (const auto &c : cases) {
        std::memset(tokenSN, 0, sizeof tokenSN);
        std::memcpy(tokenSN, c.serial.data(), std::min(c.serial.size(), sizeof tokenSN));
        tokenSNLen = c.len;
        CK_TOKEN_INFO info;
        ASSERT_EQ(p11->C_GetTokenInfo(3, &info), CKR_OK);
        EXPECT_EQ(text(info.serialNumber), c.expected) << c.len;
    }
}

TEST_F(SlotsTest, TokenInformationCountsTheOpenSessionsOfItsSlot) {
    fakepcsc::addReader("Reader K", std::shared_ptr<sim::Card>(sim::makeCard("kaztoken")));
    fakepcsc::addReader("Reader I", card(sim::atrs::NewIDC));
    ASSERT_EQ(slotList(CK_TRUE).size(), 2u);
    const auto counts = [&](CK_SLOT_ID slot) {
        CK_TOKEN_INFO info;
        EXPECT_EQ(p11->C_GetTokenInfo(slot, &info), CKR_OK);
        return std::pair(info.ulSessionCount, info.ulRwSessionCount);
    };
    const auto open = [&](CK_SLOT_ID slot, CK_FLAGS flags) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    };
    const CK_SESSION_HANDLE ro = open(1, 0), rw = open(1, CKF_RW_SESSION);
    open(1, CKF_RW_SESSION);
    open(0, CKF_RW_SESSION);
    EXPECT_EQ(counts(1), std::pair(CK_ULONG(3), CK_ULONG(2)));
    EXPECT_EQ(counts(0), std::pair(CK_ULONG(1), CK_ULONG(1)));

    ASSERT_EQ(p11->C_CloseSession(rw), CKR_OK);
    ASSERT_EQ(p11->C_CloseSession(ro), CKR_OK);
    EXPECT_EQ(counts(1), std::pair(CK_ULONG(1), CK_ULONG(1)));
    ASSERT_EQ(p11->C_CloseAllSessions(0), CKR_OK);
    EXPECT_EQ(counts(0), std::pair(CK_ULONG(0), CK_ULONG(0)));
    EXPECT_EQ(counts(1), std::pair(CK_ULONG(1), CK_ULONG(1)));
}

TEST_F(SlotsTest, TokenQueriesLoadTheSlotsFamily) {
    fakepcsc::addReader("Reader J", card(sim::atrs::JaCarta));
    slotList(CK_FALSE);
    // Loads a family other than the one in slot 2, so the type and label checked below can only be
    // right if the query itself switches the table to JaCarta.
    fVORTTokensInit(&stVORTTokens, TOKEN_TYPE_ET72K);
    CK_TOKEN_INFO info;
    ASSERT_EQ(p11->C_GetTokenInfo(2, &info), CKR_OK);
    EXPECT_EQ(stVORTTokens.tokenType, CK_ULONG(TOKEN_TYPE_JC));
    EXPECT_EQ(text(info.label), padded("JaCarta J", 32));

    // The same trap for the mechanism query. The count tells the families apart as well: JaCarta
    // has 4 mechanisms, the identity card 2.
    fVORTTokensInit(&stVORTTokens, TOKEN_TYPE_IDC);
    CK_ULONG count = 0;
    ASSERT_EQ(p11->C_GetMechanismList(2, nullptr, &count), CKR_OK);
    EXPECT_EQ(stVORTTokens.tokenType, CK_ULONG(TOKEN_TYPE_JC));
    EXPECT_EQ(count, 4u);
}

TEST_F(SlotsTest, TokenQueriesOnAnEmptySlotOrAFailingDriver) {
    fakepcsc::addReader("Reader J", card(sim::atrs::JaCarta));
    slotList(CK_FALSE);
    CK_TOKEN_INFO info;
    CK_ULONG count = 0;
    debuglog::clear();
    // Only a JaCarta was added, which occupies slot 2, so slot 1 has no card and both queries must
    // say so and log it.
    EXPECT_EQ(p11->C_GetTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(p11->C_GetMechanismList(1, nullptr, &count), CKR_TOKEN_NOT_PRESENT);
    EXPECT_TRUE(debuglog::contains("GetTokenInfo CKR_TOKEN_NOT_PRESENT"));
    EXPECT_TRUE(debuglog::contains("GetMechanismList CKR_TOKEN_NOT_PRESENT"));

    // Replaces the driver entries in the family table itself. The two failures return different
    // codes, 0x6A82 here and 1 below, and the API must turn both into CKR_FUNCTION_FAILED instead
    // of passing them on.
    VORTFamilies[TOKEN_TYPE_JC].fGetTokenInfo = [](VORT_TOKEN_FUNCS_PTR, CK_SLOT_ID, CK_TOKEN_INFO_PTR) -> CK_RV {
        return 0x6A82;
    };
    VORTFamilies[TOKEN_TYPE_JC].fGetMechanismList = [](VORT_TOKEN_FUNCS_PTR, CK_MECHANISM_TYPE_PTR,
                                                       CK_ULONG_PTR) -> CK_RV { return 1; };
    // stVORTTokens holds its own copy of the operations, which patching VORTFamilies does not
    // change. With the type dropped it matches no family, so the next query has to fill it again
    // and picks up the replaced entries.
    stVORTTokens.tokenType = TOKEN_TYPE_NONE;
    // The log is emptied so that the messages found below come from the failing drivers and not
    // from the empty slot.
    debuglog::clear();
    EXPECT_EQ(p11->C_GetTokenInfo(2, &info), CKR_FUNCTION_FAILED);
    EXPECT_EQ(p11->C_GetMechanismList(2, nullptr, &count), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(debuglog::contains("GetTokenInfo CKR_FUNCTION_FAILED"));
    EXPECT_TRUE(debuglog::contains("GetMechanismList CKR_FUNCTION_FAILED"));
}

TEST_F(SlotsTest, MechanismListsOfTheFamilies) {
    const std::vector<CK_MECHANISM_TYPE> full = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_VORT_GOST_KEY_PAIR_GEN,
                                                 CKM_VORT_GOST_SIGN};
    // Order counts, because whole lists are compared: the identity card names CKM_RSA_PKCS first,
    // while the other families start with key pair generation.
    const std::vector<CK_MECHANISM_TYPE> idc = {CKM_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN};
    const struct {
        const char *family;
        const sim::Bytes &atr;
        CK_SLOT_ID slot;
        const std::vector<CK_MECHANISM_TYPE> &mechanisms;
    } families[] = {
        {"identity card", sim::atrs::IDC, 0, idc},
        {"KAZTOKEN", sim::atrs::KAZTOKEN2, 1, full},
        {"JaCarta", sim::atrs::JaCarta, 2, full},
        {"eToken 72K", sim::atrs::ET72K, 3, full},
    };
    for (const auto &f : families) fakepcsc::addReader(f.family, card(f.atr));
    // The returned list is dropped; the call is there to bind the new readers to their slots
    // before they are queried.
    slotList(CK_FALSE);
    // A marker that is in neither expected list, so any element written by the driver can be seen.
    const CK_MECHANISM_TYPE untouched = 0xEEEE;
    for (const auto &f : families) {
        SCOPED_TRACE(f.family);
        const CK_ULONG n = f.mechanisms.size();
        CK_ULONG count = 0;
        ASSERT_EQ(p11->C_GetMechanismList(f.slot, nullptr, &count), CKR_OK);
        EXPECT_EQ(count, n);

        std::vector<CK_MECHANISM_TYPE> list(10, untouched);
        // One element too few: 3 for the full list, 1 for the identity card. The call must report
        // the needed size in count and write no part of the list.
        count = n - 1;
        debuglog::clear();
        ASSERT_EQ(p11->C_GetMechanismList(f.slot, list.data(), &count), CKR_BUFFER_TOO_SMALL);
        EXPECT_TRUE(debuglog::contains("GetMechanismList CKR_BUFFER_TOO_SMALL"));
        EXPECT_EQ(count, n);
        EXPECT_EQ(list, std::vector<CK_MECHANISM_TYPE>(10, untouched));

        // Now there is more room than needed. On return count drops from 10 to the real number.
        count = 10;
        ASSERT_EQ(p11->C_GetMechanismList(f.slot, list.data(), &count), CKR_OK);
        EXPECT_EQ(count, n);
        std::vector<CK_MECHANISM_TYPE> expected = f.mechanisms;
        // Pads the expectation with the marker, so the comparison also covers the elements behind
        // the list: for the identity card, 2 mechanisms and 8 untouched entries.
        expected.resize(10, untouched);
        EXPECT_EQ(list, expected);
    }
}

// ---------------------------------------------------------------- table fill and templates

TEST(TokenTable, UnknownTypeClearsTheTypeAndKeepsTheOperations) {
    ASSERT_EQ(certAttrTempl.bPrepared, 0);
    for (CK_ULONG type : {CK_ULONG(0), CK_ULONG(5), CK_ULONG(0x100)}) {
        // Starts each round from a loaded KAZTOKEN table, so that both the cleared type and the
        // kept operations can be observed.
        fVORTTokensInit(&stVORTTokens, TOKEN_TYPE_KT);
        // An unknown type still returns CKR_OK; a caller can tell that nothing was loaded only by
        // the type being 0.
        EXPECT_EQ(fVORTTokensInit(&stVORTTokens, type), CKR_OK);
        EXPECT_EQ(stVORTTokens.tokenType, 0u);
        EXPECT_EQ(stVORTTokens.fLogin, &fLoginKT);
        EXPECT_EQ(stVORTTokens.fSetPin, &fSetPinKT);
    }
    // Keeping the operations means that a zeroed table stays without them: after an unknown type
    // its pointers are still null and must not be called.
    VORT_TOKEN_FUNCS fresh{};
    fVORTTokensInit(&fresh, 7);
    EXPECT_EQ(fresh.fGetTokenInfo, nullptr);
}

TEST(TokenTable, EachTypeLoadsItsFamily) {
    const struct {
        CK_ULONG type;
        // Taking the pointer type from the member keeps these rows in step with the driver
        // signatures.
        decltype(VORT_TOKEN_FUNCS::fGetTokenInfo) tokenInfo;
        decltype(VORT_TOKEN_FUNCS::fSetPin) setPin;
    } cases[] = {
        {TOKEN_TYPE_IDC, fGetTokenInfoIDC, fSetPinIDC},
        {TOKEN_TYPE_ET72K, fGetTokenInfoET72K, fSetPinET72K},
        {TOKEN_TYPE_KT, fGetTokenInfoKT, fSetPinKT},
        {TOKEN_TYPE_JC, fGetTokenInfoJC, fSetPinJC},
    };
    for (const auto &c : cases) {
        VORT_TOKEN_FUNCS t{};
        EXPECT_EQ(fVORTTokensInit(&t, c.type), CKR_OK);
        EXPECT_EQ(t.tokenType, c.type);
        EXPECT_EQ(t.fGetTokenInfo, c.tokenInfo);
        EXPECT_EQ(t.fSetPin, c.setPin);
        // Compares everything behind the type with the family's row, so operations not named in
        // the cases are covered too. This relies on tokenType being the first member of the
        // structure.
        EXPECT_EQ(0, std::memcmp(reinterpret_cast<const char *>(&t) + sizeof t.tokenType,
                                 reinterpret_cast<const char *>(&VORTFamilies[c.type]) + sizeof t.tokenType,
                                 sizeof t - sizeof t.tokenType));
    }
}

TEST(TokenTable, FirstKnownFillPreparesTheTemplatesOnce) {
    VORT_TOKEN_FUNCS t{};
    // A fill with type 0 must leave the templates alone; only a known type prepares them.
    fVORTTokensInit(&t, 0);
    EXPECT_EQ(certAttrTempl.bPrepared, 0);
    EXPECT_EQ(pubKeyAttrTempl.bLocal, 0);
    EXPECT_EQ(privKeyAttrTempl.bLocal, 0);

    fVORTTokensInit(&t, TOKEN_TYPE_ET72K);
    const VORT_CERT_ATTRS &c = certAttrTempl;
    EXPECT_EQ(c.certType, CKC_X_509);
    EXPECT_EQ(c.bPrepared, 1);
    EXPECT_EQ(c.bTrusted, CK_FALSE);
    EXPECT_EQ(c.valueLen + c.issuerLen + c.serialNumberLen + c.subjectLen, 0u);
    // A CK_DATE takes 8 bytes, so reading 16 from startDate also covers the date stored right
    // behind it; a member placed between them would break this.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&c.startDate), 16), std::string(16, '\0'));  // both dates

    const VORT_PUBKEY_ATTRS &p = pubKeyAttrTempl;
    EXPECT_EQ(p.keyType, CKK_RSA);
    const std::vector<CK_BBOOL> pubFlags{p.bDerive, p.bLocal, p.bEncrypt, p.bVerify, p.bWrap};
    EXPECT_EQ(pubFlags, (std::vector<CK_BBOOL>{0, 1, 1, 1, 0}));
    EXPECT_EQ(p.modulusBits, 0u);
    // The exponent 65537 is 0x010001, stored as the bytes 1, 0, 1. The length of 3 leaves the last
    // two bytes of the array out of the value.
    EXPECT_EQ(std::vector<uint8_t>(p.publicExponent, p.publicExponent + 5), (std::vector<uint8_t>{1, 0, 1, 0, 0}));
    EXPECT_EQ(p.publicExponentLen, 3u);
    EXPECT_EQ(p.valueLen, 0u);

    const VORT_PRIVKEY_ATTRS &k = privKeyAttrTempl;
    EXPECT_EQ(k.keyType, CKK_RSA);
    // The values are compared by position, so the order here must match the list below: set are
    // local, sensitive, decrypt, sign, always sensitive and never extractable.
    const std::vector<CK_BBOOL> privFlags{k.bDerive,       k.bLocal,           k.bSensitive,       k.bDecrypt,
                                          k.bSign,         k.bSignRecover,     k.bUnwrap,          k.bExtractable,
                                          k.bAlwaysSensitive, k.bNeverExtractable, k.bWrapWithTrusted,
                                          k.bAlwaysAuthenticate};
    EXPECT_EQ(privFlags, (std::vector<CK_BBOOL>{0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 0}));

    // A later fill changes the operations and the type only.
    certAttrTempl.bTrusted = 7;
    // The values 9, 7 and 5 differ from the prepared 3, 0 and 1, so a second preparation would
    // overwrite them and be noticed.
    pubKeyAttrTempl.publicExponentLen = 9;
    privKeyAttrTempl.bSign = 5;
    fVORTTokensInit(&t, TOKEN_TYPE_KT);
    EXPECT_EQ(t.tokenType, CK_ULONG(TOKEN_TYPE_KT));
    EXPECT_EQ(t.fLogin, &fLoginKT);
    EXPECT_EQ(certAttrTempl.bTrusted, 7);
    EXPECT_EQ(pubKeyAttrTempl.publicExponentLen, 9u);
    EXPECT_EQ(privKeyAttrTempl.bSign, 5);
}

// ---------------------------------------------------------------- sign initialisation

TEST(SignInit, EachFamilyTakesItsMechanisms) {
    using SignInitFn = CK_RV (*)(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
    const struct {
        const char *family;
        SignInitFn signInit;
        // Each family keeps its pending mechanism and key in globals of its own; the row points at
        // them so the loop can read what the call stored.
        CK_MECHANISM *mechanism;
        CK_OBJECT_HANDLE *key;
        bool takesGost;
        // A null okText means that the family logs nothing on success, as the identity card does.
        const char *okText, *invalidText;
    } families[] = {
        {"eToken 72K", fSignInitET72K, &pSignMechanismET72K, &hSignKeyET72K, true, "EToken72K SignInit CKR_OK",
         "EToken72K SignInit CKR_MECHANISM_INVALID"},
        {"JaCarta", fSignInitJC, &pSignMechanismJC, &hSignKeyJC, true, "JaCarta SignInit CKR_OK",
         "JaCarta SignInit CKR_MECHANISM_INVALID"},
        {"KAZTOKEN", fSignInitKT, &pSignMechanismKT, &hSignKeyKT, true, "KAZTOKEN SignInit CKR_OK",
         "KAZTOKEN SignInit CKR_MECHANISM_INVALID"},
        {"identity card", fSignInitIDC, &pSignMechanismIDC, &hSignKeyIDC, false, nullptr,
         "IDCard SignInit CKR_MECHANISM_INVALID"},
    };
    uint8_t param[4] = {1, 2, 3, 4};
    for (const auto &f : families) {
        SCOPED_TRACE(f.family);
        debuglog::clear();
        CK_MECHANISM rsa{CKM_RSA_PKCS, param, sizeof param};
        ASSERT_EQ(f.signInit(&stVORTTokens, 1, &rsa, 0x11), CKR_OK);
        EXPECT_EQ(f.mechanism->mechanism, CKM_RSA_PKCS);
        // The parameter is kept as the caller's pointer and its bytes are not copied, so the
        // buffer has to outlive the initialisation.
        EXPECT_EQ(f.mechanism->pParameter, param);
        EXPECT_EQ(f.mechanism->ulParameterLen, sizeof param);
        EXPECT_EQ(*f.key, 0x11u);
        std::vector<std::string> logged;
        for (const auto &l : debuglog::lines()) logged.push_back(l.text);
        // Compares the whole log, not just one message, so an extra line fails too; this is why
        // the log is cleared at the top of the loop.
        EXPECT_EQ(logged, f.okText ? std::vector<std::string>{f.okText} : std::vector<std::string>{});

        CK_MECHANISM gost{CKM_VORT_GOST_SIGN, nullptr, 0};
        debuglog::clear();
        EXPECT_EQ(f.signInit(&stVORTTokens, 1, &gost, 0x22), f.takesGost ? CKR_OK : CKR_MECHANISM_INVALID);
        // A refused mechanism must leave the earlier key in place: the identity card keeps 0x11
        // where the others move on to 0x22.
        EXPECT_EQ(*f.key, f.takesGost ? 0x22u : 0x11u);

        CK_MECHANISM other{CKM_SHA1_RSA_PKCS, nullptr, 0};
        // Holds the last accepted mechanism, GOST for three families and RSA for the identity
        // card, to show that the refusal below does not replace it.
        const CK_MECHANISM before = *f.mechanism;
        debuglog::clear();
        EXPECT_EQ(f.signInit(&stVORTTokens, 1, &other, 0x33), CKR_MECHANISM_INVALID);
        EXPECT_TRUE(debuglog::contains(f.invalidText));
        EXPECT_EQ(f.mechanism->mechanism, before.mechanism);
        EXPECT_NE(*f.key, 0x33u);

        // A null mechanism is answered with an error code of its own, distinct from the one for an
        // unsupported mechanism.
        EXPECT_EQ(f.signInit(&stVORTTokens, 1, nullptr, 0x44), CKR_ARGUMENTS_BAD);
    }
}

// ---------------------------------------------------------------- strindex

TEST(Strindex, FirstMatchWhollyInsideTheBuffer) {
    // The arrays are one byte longer than the length passed, and that extra byte is 0. A search
    // running one byte too far would therefore find the two zeros in last at 9 instead of
    // returning -1.
    const uint8_t buf[11] = {1, 2, 3, 4, 5, 6, 0, 0, 9, 0, 0};  // byte 10 lies beyond the length 10
    const uint8_t last[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0};
    const uint8_t zeros[2] = {0, 0};
    // Matches at 8 and 9, the last start that fits, since 10 minus 2 is 8.
    const uint8_t nine0[2] = {9, 0};
    const uint8_t tail[2] = {0, 7};
    const struct {
        const uint8_t *buffer;
        int bufferLen;
        const uint8_t *pattern;
        int patternLen;
        // The index of the first match, or -1. Empty and negative lengths and a null buffer also
        // give -1, so an empty pattern does not match at 0 as it would with strstr.
        int expected;
    } cases[] = {
        {buf, 10, zeros, 2, 6},       // first of two places
        {last, 10, zeros, 2, -1},     // only its first byte lies inside
        {buf, 10, nine0, 2, 8},       // ends on the last byte
        {buf, 10, buf, 10, 0},        // the whole buffer
        {buf, 9, buf, 10, -1},        // pattern longer than the buffer
        {buf, 10, tail, 2, -1},       // absent
        {buf, 10, zeros, 0, -1},      // empty pattern
        {buf, 10, zeros, -1, -1},     // negative pattern length
        {buf, 0, zeros, 1, -1},       // empty buffer
        {buf, -5, zeros, 1, -1},      // negative buffer length
        {nullptr, 10, zeros, 1, -1},  // no buffer
    };
    for (const auto &c : cases)
        EXPECT_EQ(strindex(c.buffer, c.bufferLen, c.pattern, c.patternLen), c.expected)
            << c.bufferLen << " " << c.patternLen;
}

}  // namespace
