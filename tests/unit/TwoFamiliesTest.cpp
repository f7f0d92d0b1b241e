// Sessions on two token families at once: each operation runs through the
// driver of its own session's family, and each token keeps its own object
// table, read once and never for the other token's sessions.
#include <functional>

#include "support/CoreFixture.h"

namespace {

using namespace testfamily;

class TwoFamiliesTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        kt = &addToken(TOKEN_TYPE_KT, {certificate("KT cert", 1, {0x30, 0x01, 0x01}), publicKey("KT key", 1, {}),
                                       privateKey("KT key", 1)});
        jc = &addToken(TOKEN_TYPE_JC, {publicKey("JC key", 7, {}), privateKey("JC key", 7)});
        start();
        a = open(TOKEN_TYPE_KT);
        b = open(TOKEN_TYPE_JC);  // loaded last
    }

    // Every command a card received carried its own family's class byte.
    void expectOwnCommandsOnly() {
        ASSERT_FALSE(fakepcsc::apduLog().empty());
        for (const auto &r : fakepcsc::apduLog()) {
            const CK_ULONG type = r.reader == readerName(TOKEN_TYPE_KT) ? TOKEN_TYPE_KT : TOKEN_TYPE_JC;
            EXPECT_EQ(r.command.at(0), cla(type)) << r.reader;
        }
    }

    CK_RV signInit(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
        CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
        return p11->C_SignInit(s, &m, key);
    }

    Family *kt = nullptr, *jc = nullptr;
    CK_SESSION_HANDLE a = 0, b = 0;
};

TEST_F(TwoFamiliesTest, EachCardReceivesOnlyItsFamilysCommands) {
    EXPECT_EQ(login(a), CKR_OK);
    EXPECT_EQ(login(b), CKR_OK);
    // The login is each token's own.
    EXPECT_EQ(login(a), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(kt->count("Login"), 1u);
    EXPECT_EQ(jc->count("Login"), 1u);

    CK_BYTE data[20] = {}, sig[128];
    CK_ULONG len = sizeof sig;
    ASSERT_EQ(signInit(a, 3), CKR_OK);
    EXPECT_EQ(p11->C_Sign(a, data, sizeof data, sig, &len), CKR_OK);
    ASSERT_EQ(signInit(b, 2), CKR_OK);
    EXPECT_EQ(p11->C_Sign(b, data, sizeof data, sig, &len), CKR_OK);
    EXPECT_EQ(kt->count("Sign"), 1u);
    EXPECT_EQ(jc->count("Sign"), 1u);
    EXPECT_EQ(kt->signKey, 3u);
    EXPECT_EQ(jc->signKey, 2u);

    CK_BYTE random[8];
    EXPECT_EQ(p11->C_GenerateRandom(a, random, sizeof random), CKR_OK);
    auto pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>("12345678"));
    EXPECT_EQ(p11->C_SetPIN(a, pin, 8, pin, 8), CKR_OK);
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub, priv;
    EXPECT_EQ(p11->C_GenerateKeyPair(a, &gen, nullptr, 0, nullptr, 0, &pub, &priv), CKR_OK);
    EXPECT_EQ(p11->C_DestroyObject(b, 1), CKR_OK);
    EXPECT_EQ(p11->C_Logout(a), CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(b), CKR_OK);
    EXPECT_EQ(kt->count("GenerateRandom") + kt->count("SetPin") + kt->count("GenerateKeyPair"), 3u);
    EXPECT_EQ(jc->count("GenerateRandom") + jc->count("SetPin") + jc->count("GenerateKeyPair"), 0u);
    EXPECT_EQ(jc->count("DestroyObject"), 1u);
    EXPECT_EQ(kt->count("DestroyObject"), 0u);
    EXPECT_EQ(kt->count("Logout"), 1u);
    EXPECT_EQ(jc->count("Logout"), 1u);
    expectOwnCommandsOnly();
}

TEST_F(TwoFamiliesTest, EachTokenKeepsItsOwnTable) {
    // The login is its token's: it shows that token's private key only.
    ASSERT_EQ(login(a), CKR_OK);
    EXPECT_EQ(find(b, {}), (std::vector<CK_OBJECT_HANDLE>{1}));
    ASSERT_EQ(login(b), CKR_OK);
    // The JaCarta's table was read last; session a still sees its own token.
    fakepcsc::clearApduLog();
    EXPECT_EQ(find(a, {}), (std::vector<CK_OBJECT_HANDLE>{1, 2, 3}));
    EXPECT_EQ(label(a, 1), "KT cert");
    EXPECT_EQ(label(b, 1), "JC key");
    EXPECT_EQ(label(a, 1), "KT cert");
    EXPECT_EQ(find(b, {}), (std::vector<CK_OBJECT_HANDLE>{1, 2}));
    EXPECT_EQ(kt->count("ObjectsInit"), 1u);
    EXPECT_EQ(jc->count("ObjectsInit"), 1u);
    EXPECT_TRUE(fakepcsc::apduLog().empty());

    // The certificate load runs through the certificate's own family.
    CK_ATTRIBUTE v{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(p11->C_GetAttributeValue(a, 1, &v, 1), CKR_OK);
    EXPECT_EQ(v.ulValueLen, 3u);
    EXPECT_EQ(kt->count("GetCertificate"), 1u);
    EXPECT_EQ(jc->count("GetCertificate"), 0u);
    expectOwnCommandsOnly();
}

// A handle is its token's: one that only the KAZTOKEN has names nothing in
// a JaCarta session, whatever the call.
TEST_F(TwoFamiliesTest, HandlesOfOneTokenAreRefusedInASessionOfTheOther) {
    ASSERT_EQ(login(a), CKR_OK);
    ASSERT_EQ(login(b), CKR_OK);
    fakepcsc::clearApduLog();
    CK_ATTRIBUTE v{CKA_LABEL, nullptr, 0};
    EXPECT_EQ(p11->C_GetAttributeValue(b, 3, &v, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(signInit(b, 3), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(p11->C_DestroyObject(b, 3), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_TRUE(fakepcsc::apduLog().empty());
    EXPECT_EQ(jc->count("DestroyObject"), 0u);
    EXPECT_EQ(kt->count("DestroyObject"), 0u);
    EXPECT_EQ(label(a, 3), "KT key");
}

// Unchanged cards cost no re-reading: a slot list in between, a search and
// signatures that alternate between the tokens send only their own commands.
TEST_F(TwoFamiliesTest, UnchangedCardsAreNotReadAgain) {
    ASSERT_EQ(login(a), CKR_OK);
    ASSERT_EQ(login(b), CKR_OK);
    fakepcsc::clearApduLog();
    refreshSlots();
    EXPECT_EQ(find(a, {}).size(), 3u);
    refreshSlots();
    EXPECT_EQ(find(b, {}).size(), 2u);
    EXPECT_TRUE(fakepcsc::apduLog().empty());

    CK_BYTE data[20] = {}, sig[128];
    for (int round = 0; round < 3; ++round) {
        for (auto [session, key] : {std::pair{a, CK_OBJECT_HANDLE(3)}, std::pair{b, CK_OBJECT_HANDLE(2)}}) {
            CK_ULONG len = sizeof sig;
            ASSERT_EQ(signInit(session, key), CKR_OK);
            ASSERT_EQ(p11->C_Sign(session, data, sizeof data, sig, &len), CKR_OK);
        }
    }
    ASSERT_EQ(fakepcsc::apduLog().size(), 6u);
    for (const auto &r : fakepcsc::apduLog()) EXPECT_EQ(r.command.at(1), INS_SIGN);
    EXPECT_EQ(kt->count("ObjectsInit"), 1u);
    EXPECT_EQ(jc->count("ObjectsInit"), 1u);
    expectOwnCommandsOnly();
}

// A card taken out and put in again is another card: its table is read anew.
TEST_F(TwoFamiliesTest, ReinsertedCardIsReadAgain) {
    fakepcsc::removeCard(readers[TOKEN_TYPE_KT]);
    refreshSlots();
    fakepcsc::insertCard(readers[TOKEN_TYPE_KT], cards[TOKEN_TYPE_KT]);
    refreshSlots();
    CK_SESSION_INFO i{};
    EXPECT_EQ(p11->C_GetSessionInfo(a, &i), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(info(b).slotID, 2u);  // the other token's session stays
    fakepcsc::clearApduLog();
    const CK_SESSION_HANDLE again = open(TOKEN_TYPE_KT);
    EXPECT_EQ(kt->count("ObjectsInit"), 2u);
    ASSERT_EQ(fakepcsc::apduLog().size(), 1u);
    EXPECT_EQ(fakepcsc::apduLog()[0].command.at(1), INS_ENUMERATE);
    // The login went with the card: its private key is hidden until the next.
    EXPECT_EQ(find(again, {}).size(), 2u);
    ASSERT_EQ(login(again), CKR_OK);
    EXPECT_EQ(find(again, {}).size(), 3u);
    EXPECT_EQ(jc->count("ObjectsInit"), 1u);
}

// An enumeration that fails with a family's own code (the KAZTOKEN's
// unreadable file) leaves its token without a table: its session never
// sees the other token's records, nor signs with them.
TEST_F(TwoFamiliesTest, FailedEnumerationServesNoOtherTokensRecords) {
    ASSERT_EQ(p11->C_CloseSession(a), CKR_OK);
    ASSERT_EQ(login(b), CKR_OK);
    kt->objectsInitResult = 3;
    a = open(TOKEN_TYPE_KT);
    ASSERT_EQ(login(a), CKR_OK);
    EXPECT_EQ(find(b, {}).size(), 2u);  // the JaCarta's table is loaded last
    EXPECT_TRUE(find(a, {}).empty());
    CK_ATTRIBUTE v{CKA_LABEL, nullptr, 0};
    EXPECT_EQ(p11->C_GetAttributeValue(a, 1, &v, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(signInit(a, 2), CKR_KEY_HANDLE_INVALID);
    // Still stale: the next use reads the card again.
    kt->objectsInitResult = OBJINIT_OK;
    EXPECT_EQ(find(a, {}).size(), 3u);
}

// Every call that sends commands does so inside one transaction on its
// session's connection, ended when the call returns.
TEST_F(TwoFamiliesTest, EveryCardCallHoldsATransaction) {
    CK_BYTE data[20] = {}, sig[128], random[600];
    auto pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>("12345678"));
    const struct {
        const char *name;
        std::function<CK_RV()> call;
    } calls[] = {
        {"login", [&] { return login(a); }},
        {"random over three commands", [&] { return p11->C_GenerateRandom(a, random, sizeof random); }},
        {"sign", [&] {
             CK_ULONG len = sizeof sig;
             if (const CK_RV rv = signInit(a, 3)) return rv;
             return p11->C_Sign(a, data, sizeof data, sig, &len);
         }},
        {"PIN change", [&] { return p11->C_SetPIN(a, pin, 8, pin, 8); }},
        {"certificate load", [&] {
             CK_ATTRIBUTE v{CKA_VALUE, nullptr, 0};
             return p11->C_GetAttributeValue(a, 1, &v, 1);
         }},
        {"key generation and re-reading", [&] {
             CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
             CK_OBJECT_HANDLE pub, priv;
             return p11->C_GenerateKeyPair(a, &gen, nullptr, 0, nullptr, 0, &pub, &priv);
         }},
        {"logout", [&] { return p11->C_Logout(a); }},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.name);
        const unsigned begun = fakepcsc::callCount(fakepcsc::Call::BeginTransaction);
        const unsigned ended = fakepcsc::callCount(fakepcsc::Call::EndTransaction);
        fakepcsc::clearApduLog();
        ASSERT_EQ(c.call(), CKR_OK);
        EXPECT_FALSE(fakepcsc::apduLog().empty());
        EXPECT_EQ(fakepcsc::callCount(fakepcsc::Call::BeginTransaction), begun + 1);
        EXPECT_EQ(fakepcsc::callCount(fakepcsc::Call::EndTransaction), ended + 1);
        EXPECT_EQ(fakepcsc::heldTransactions(), 0u);
    }
}

TEST_F(TwoFamiliesTest, PendingSignatureBelongsToItsSession) {
    ASSERT_EQ(login(a), CKR_OK);
    ASSERT_EQ(login(b), CKR_OK);
    ASSERT_EQ(signInit(a, 3), CKR_OK);
    CK_BYTE data[20] = {}, sig[128];
    CK_ULONG len = sizeof sig;
    EXPECT_EQ(p11->C_Sign(b, data, sizeof data, sig, &len), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(jc->count("Sign"), 0u);
    EXPECT_EQ(p11->C_Sign(a, data, sizeof data, sig, &len), CKR_OK);
}

TEST_F(TwoFamiliesTest, SearchContinuesOnTheTableOfTheCallingSession) {
    ASSERT_EQ(login(a), CKR_OK);
    ASSERT_EQ(login(b), CKR_OK);
    ASSERT_EQ(p11->C_FindObjectsInit(a, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE got[4];
    CK_ULONG n = 0;
    ASSERT_EQ(p11->C_FindObjects(a, got, 1, &n), CKR_OK);
    EXPECT_EQ(label(b, 2), "JC key");
    ASSERT_EQ(p11->C_FindObjects(a, got, 4, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(label(a, got[0]), "KT key");
    expectOwnCommandsOnly();
}

}  // namespace
