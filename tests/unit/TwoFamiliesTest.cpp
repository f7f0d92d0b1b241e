// Sessions on two token families at once: each operation runs through the
// driver of its own session's family, and the object table serves a session
// only once it has been read from that session's token.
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

TEST_F(TwoFamiliesTest, ObjectTableIsReReadForTheOtherToken) {
    // The table was last read from the JaCarta; session a sees its own token.
    EXPECT_EQ(find(a, {}), (std::vector<CK_OBJECT_HANDLE>{1, 2, 3}));
    EXPECT_EQ(label(a, 1), "KT cert");
    EXPECT_EQ(label(b, 1), "JC key");
    EXPECT_EQ(label(a, 1), "KT cert");
    EXPECT_EQ(kt->count("ObjectsInit"), 3u);
    EXPECT_EQ(jc->count("ObjectsInit"), 2u);

    // Handles name this session's table: 3 is no key on the JaCarta.
    EXPECT_EQ(signInit(b, 3), CKR_KEY_HANDLE_INVALID);
    // The certificate load runs through the certificate's own family.
    CK_ATTRIBUTE v{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(p11->C_GetAttributeValue(a, 1, &v, 1), CKR_OK);
    EXPECT_EQ(v.ulValueLen, 3u);
    EXPECT_EQ(kt->count("GetCertificate"), 1u);
    EXPECT_EQ(jc->count("GetCertificate"), 0u);
    expectOwnCommandsOnly();
}

TEST_F(TwoFamiliesTest, PendingSignatureBelongsToItsToken) {
    ASSERT_EQ(signInit(a, 3), CKR_OK);
    CK_BYTE data[20] = {}, sig[128];
    CK_ULONG len = sizeof sig;
    EXPECT_EQ(p11->C_Sign(b, data, sizeof data, sig, &len), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(jc->count("Sign"), 0u);
    EXPECT_EQ(p11->C_Sign(a, data, sizeof data, sig, &len), CKR_OK);
}

TEST_F(TwoFamiliesTest, SearchContinuesOnTheTableOfTheCallingSession) {
    ASSERT_EQ(p11->C_FindObjectsInit(a, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE got[4];
    CK_ULONG n = 0;
    ASSERT_EQ(p11->C_FindObjects(a, got, 1, &n), CKR_OK);
    EXPECT_EQ(label(b, 2), "JC key");  // re-reads the JaCarta
    ASSERT_EQ(p11->C_FindObjects(a, got, 4, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(label(a, got[0]), "KT key");
    expectOwnCommandsOnly();
}

}  // namespace
