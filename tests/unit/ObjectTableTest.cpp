// The object table: its stale mark, the re-reading through the driver, and
// the core sides of object creation and deletion.
#include <algorithm>

#include "support/CoreFixture.h"

namespace {

using namespace testfamily;

// A whole certificate by its outer shape: what a token takes to store.
CK_BYTE der[] = {0x30, 0x0A, 0x30, 0x03, 0x02, 0x01, 0x05, 0x30, 0x00, 0x03, 0x01, 0x00};
std::string newLabel = "new";

class ObjectTableTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        kt = &addToken(TOKEN_TYPE_KT, {certificate("c1", 1, {0x30, 0x00}), publicKey("k1", 1, {}),
                                       privateKey("k1", 1)});
    }
    // Bit 0 of oiFlags is the mark. It is read straight from the core's global, so asking for it
    // cannot trigger a re-read.
    bool stale() const { return oiFlags & 1; }
    // Counts the driver's ObjectsInit calls, failed ones included, so a rise by one means one
    // attempt at a rebuild and not a success.
    unsigned enumerations() const { return kt->count("ObjectsInit"); }

    CK_RV create(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE *stored = nullptr) {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        std::vector<CK_ATTRIBUTE> t{attr(CKA_CLASS, cls), attrText(CKA_LABEL, newLabel), attr(CKA_VALUE, der)};
        CK_OBJECT_HANDLE out = 0;
        const CK_RV rv = p11->C_CreateObject(h, t.data(), CK_ULONG(t.size()), &out);
        if (stored) *stored = out;
        return rv;
    }

    Family *kt = nullptr;
};

TEST_F(ObjectTableTest, StaleMarkFromLoadToRebuild) {
    EXPECT_TRUE(stale());  // at load
    start();
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    EXPECT_FALSE(stale());
    EXPECT_EQ(enumerations(), 1u);
    EXPECT_EQ(ulObjCount, 3u);
    ASSERT_EQ(login(h), CKR_OK);  // a search shows the private key to the user only

    // A slot-list query that sees the same card, a search and a second
    // session leave the table as it is.
    refreshSlots();
    EXPECT_FALSE(stale());
    EXPECT_EQ(label(h, 1), "c1");
    EXPECT_EQ(find(h, {}).size(), 3u);
    const CK_SESSION_HANDLE second = open(TOKEN_TYPE_KT);
    EXPECT_EQ(enumerations(), 1u);

    // The first session after none reads it again: what others wrote shows.
    ASSERT_EQ(p11->C_CloseSession(h), CKR_OK);
    ASSERT_EQ(p11->C_CloseSession(second), CKR_OK);
    kt->objects.push_back(certificate("c2", 2, {0x30, 0x00}));
    const CK_SESSION_HANDLE again = open(TOKEN_TYPE_KT);
    EXPECT_EQ(enumerations(), 2u);
    ASSERT_EQ(login(again), CKR_OK);
    EXPECT_EQ(find(again, {}).size(), 4u);
    EXPECT_FALSE(stale());

    // With the mark clear nothing is exchanged with the card.
    fakepcsc::clearApduLog();
    debuglog::clear();
    EXPECT_EQ(VORTObjectsInit(again, TOKEN_TYPE_KT), 0u);
    EXPECT_TRUE(fakepcsc::apduLog().empty());
    ASSERT_EQ(debuglog::lines().size(), 2u);
    EXPECT_TRUE(debuglog::contains("VORTObjectsInit"));
    EXPECT_TRUE(debuglog::contains("VORTObjectsInit CKR_OK"));

    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(ulObjCount, 0u);
    EXPECT_EQ(VORTObj, nullptr);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    EXPECT_TRUE(stale());
}

// A failed re-reading leaves the token with no table, still marked.
TEST_F(ObjectTableTest, FailedRebuildKeepsTheMark) {
    start();
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    ASSERT_EQ(login(h), CKR_OK);
    kt->createResult = CKR_DEVICE_ERROR;  // a failed write marks the table
    ASSERT_EQ(create(h), CKR_DEVICE_ERROR);
    EXPECT_TRUE(stale());
    kt->objectsInitResult = OBJINIT_CARD_ERROR;
    EXPECT_EQ(p11->C_FindObjectsInit(h, nullptr, 0), CKR_DEVICE_ERROR);
    EXPECT_TRUE(stale());
    EXPECT_EQ(VORTObj, nullptr);
    EXPECT_EQ(ulObjCount, 0u);
    kt->objectsInitResult = OBJINIT_NO_MEMORY;
    EXPECT_EQ(p11->C_FindObjectsInit(h, nullptr, 0), CKR_HOST_MEMORY);
    EXPECT_TRUE(stale());
    EXPECT_EQ(enumerations(), 3u);
    kt->objectsInitResult = OBJINIT_OK;
    EXPECT_EQ(find(h, {}).size(), 3u);
    EXPECT_FALSE(stale());
}

TEST_F(ObjectTableTest, EmptyTokenHasNoTable) {
    // Cleared before start(), so that the first enumeration already finds nothing.
    kt->objects.clear();
    start();
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    EXPECT_EQ(ulObjCount, 0u);
    EXPECT_TRUE(find(h, {}).empty());
    CK_OBJECT_CLASS cls;
    CK_ATTRIBUTE a = attr(CKA_CLASS, cls);
    EXPECT_EQ(p11->C_GetAttributeValue(h, 1, &a, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ObjectTableTest, CreatedObjectIsReadBack) {
    start();
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    ASSERT_EQ(login(h), CKR_OK);
    cards[TOKEN_TYPE_KT]->queue({{0x6A, 0x82}});
    EXPECT_EQ(p11->C_GenerateRandom(h, der, 1), CK_RV(0x6A82));  // leaves a device error
    CK_OBJECT_HANDLE stored = 0;
    EXPECT_EQ(create(h, &stored), CKR_OK);
    EXPECT_EQ(kt->count("CreateObject"), 1u);
    EXPECT_FALSE(stale());
    EXPECT_EQ(enumerations(), 2u);
    EXPECT_EQ(ulObjCount, 4u);
    // A new object on a read slot takes a handle never used there before.
    EXPECT_EQ(stored, 4u);
    EXPECT_EQ(label(h, stored), "new");
    EXPECT_EQ(label(h, 1), "c1");
    EXPECT_EQ(info(h).ulDeviceError, 0u);
}

TEST_F(ObjectTableTest, CreateObjectChecks) {
    start();
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE t = attr(CKA_CLASS, cls);
    CK_OBJECT_HANDLE out = 0;
    EXPECT_EQ(p11->C_CreateObject(h, nullptr, 1, &out), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_CreateObject(h, &t, 0, &out), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_CreateObject(h, &t, 1, nullptr), CKR_ARGUMENTS_BAD);
    CK_ATTRIBUTE noValue[] = {t, {CKA_VALUE, nullptr, 10}};
    EXPECT_EQ(p11->C_CreateObject(h, noValue, 2, &out), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_CreateObject(0, &t, 1, &out), CKR_SESSION_HANDLE_INVALID);

    // Never logged in and logged out alike stop before the card.
    fakepcsc::clearApduLog();
    EXPECT_EQ(create(h), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(h), CKR_OK);
    ASSERT_EQ(p11->C_Logout(h), CKR_OK);
    fakepcsc::clearApduLog();
    EXPECT_EQ(create(h), CKR_USER_NOT_LOGGED_IN);
    EXPECT_TRUE(fakepcsc::apduLog().empty());
    EXPECT_EQ(kt->count("CreateObject"), 0u);

    // The driver's refusal is handed on, and the card is read again.
    ASSERT_EQ(login(h), CKR_OK);
    kt->createResult = CKR_TEMPLATE_INCONSISTENT;
    EXPECT_EQ(create(h), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(kt->count("CreateObject"), 1u);
    EXPECT_TRUE(stale());
    EXPECT_TRUE(debuglog::contains("CreateObject error "));
}

// A value no token stores is refused before the table is read again: with
// the table stale after another session's failed write, nothing goes to the
// card and the driver is not asked. The last CKA_VALUE given is the one
// looked at, as the drivers keep it.
TEST_F(ObjectTableTest, ValueThatIsNoCertificateIsRefusedBeforeAStaleTableIsRead) {
    start();
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT), writer = open(TOKEN_TYPE_KT);
    ASSERT_EQ(login(h), CKR_OK);
    kt->createResult = CKR_DEVICE_ERROR;
    ASSERT_EQ(create(writer), CKR_DEVICE_ERROR);
    kt->createResult = CKR_OK;
    ASSERT_TRUE(stale());
    const unsigned creates = kt->count("CreateObject"), reads = enumerations();

    const std::vector<uint8_t> whole(der, der + sizeof der);
    std::vector<uint8_t> trailing = whole;
    trailing.push_back(0x00);
    const struct {
        const char *name;
        std::vector<std::vector<uint8_t>> values;  // in template order
    } cases[] = {
        {"empty", {{}}},
        {"one zero byte", {{0x00}}},
        {"4096 zero bytes", {std::vector<uint8_t>(4096, 0x00)}},
        {"a byte after a certificate", {trailing}},
        {"a certificate without its signature", {std::vector<uint8_t>(whole.begin(), whole.end() - 3)}},
        {"a certificate, then a value that is none", {whole, {0x30, 0x00}}},
    };
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CK_ATTRIBUTE> t{attr(CKA_CLASS, cls), attrText(CKA_LABEL, newLabel)};
        for (const auto &v : c.values) t.push_back(attrBytes(CKA_VALUE, v));
        fakepcsc::clearApduLog();
        debuglog::clear();
        CK_OBJECT_HANDLE out = 99;
        EXPECT_EQ(p11->C_CreateObject(h, t.data(), CK_ULONG(t.size()), &out), CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(out, 99u);
        EXPECT_TRUE(fakepcsc::apduLog().empty());
        const auto &log = debuglog::lines();
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const auto &l) {
            return l.text == "CreateObject CKA_VALUE is no certificate, length " && l.number == c.values.back().size();
        }));
    }
    EXPECT_EQ(kt->count("CreateObject"), creates);
    EXPECT_EQ(enumerations(), reads);
    EXPECT_TRUE(stale());

    // A certificate given last is taken, whatever came before it.
    const std::vector<uint8_t> zero{0x00};
    std::vector<CK_ATTRIBUTE> t{attr(CKA_CLASS, cls), attrText(CKA_LABEL, newLabel), attrBytes(CKA_VALUE, zero),
                                attrBytes(CKA_VALUE, whole)};
    CK_OBJECT_HANDLE stored = 0;
    EXPECT_EQ(p11->C_CreateObject(h, t.data(), CK_ULONG(t.size()), &stored), CKR_OK);
    EXPECT_EQ(kt->count("CreateObject"), creates + 1);
    EXPECT_EQ(label(h, stored), "new");
}

// A read-only session writes nothing to the token: it is refused before
// any command, even with the table to be read again.
TEST_F(ObjectTableTest, ReadOnlySessionCreatesAndDestroysNoTokenObject) {
    start();
    const CK_SESSION_HANDLE ro = open(TOKEN_TYPE_KT, CKF_SERIAL_SESSION);
    ASSERT_EQ(login(ro), CKR_OK);
    for (bool staleTable : {false, true}) {
        SCOPED_TRACE(staleTable);
        if (staleTable) oiFlags |= 1;
        fakepcsc::clearApduLog();
        EXPECT_EQ(create(ro), CKR_SESSION_READ_ONLY);
        CK_BBOOL yes = CK_TRUE;
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        std::vector<CK_ATTRIBUTE> t{attr(CKA_CLASS, cls), attr(CKA_TOKEN, yes), attr(CKA_VALUE, der)};
        CK_OBJECT_HANDLE out = 0;
        EXPECT_EQ(p11->C_CreateObject(ro, t.data(), CK_ULONG(t.size()), &out), CKR_SESSION_READ_ONLY);
        EXPECT_EQ(p11->C_DestroyObject(ro, 1), CKR_SESSION_READ_ONLY);
        EXPECT_EQ(p11->C_DestroyObject(ro, 3), CKR_SESSION_READ_ONLY);
        EXPECT_TRUE(fakepcsc::apduLog().empty());
    }
    EXPECT_EQ(kt->count("CreateObject"), 0u);
    EXPECT_EQ(kt->count("DestroyObject"), 0u);
    EXPECT_TRUE(debuglog::contains("CreateObject CKR_SESSION_READ_ONLY"));
    // A session object is not the read-only session's to refuse: the
    // token's own rules answer it.
    CK_BBOOL no = CK_FALSE;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    std::vector<CK_ATTRIBUTE> session{attr(CKA_CLASS, cls), attr(CKA_TOKEN, no), attr(CKA_VALUE, der)};
    CK_OBJECT_HANDLE out = 0;
    kt->createResult = CKR_TEMPLATE_INCONSISTENT;
    EXPECT_EQ(p11->C_CreateObject(ro, session.data(), CK_ULONG(session.size()), &out), CKR_TEMPLATE_INCONSISTENT);
    // A read/write session of the same login writes.
    kt->createResult = CKR_OK;
    const CK_SESSION_HANDLE rw = open(TOKEN_TYPE_KT);
    EXPECT_EQ(create(rw), CKR_OK);
    EXPECT_EQ(p11->C_DestroyObject(rw, 1), CKR_OK);
}

TEST_F(ObjectTableTest, CreateObjectWhoseReloadFailsIsStillOk) {
    start();
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    ASSERT_EQ(login(h), CKR_OK);
    kt->objectsInitResult = OBJINIT_CARD_ERROR;
    EXPECT_EQ(create(h), CKR_OK);
    EXPECT_TRUE(stale());
}

TEST_F(ObjectTableTest, DestroyObject) {
    start();
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    fakepcsc::clearApduLog();
    EXPECT_EQ(p11->C_DestroyObject(h, 1), CKR_USER_NOT_LOGGED_IN);
    EXPECT_TRUE(fakepcsc::apduLog().empty());
    ASSERT_EQ(login(h), CKR_OK);

    // The other objects keep their handles; the one that went is invalid.
    EXPECT_EQ(p11->C_DestroyObject(h, 1), CKR_OK);
    EXPECT_EQ(kt->count("DestroyObject"), 1u);
    EXPECT_EQ(enumerations(), 2u);
    EXPECT_FALSE(stale());
    EXPECT_EQ(ulObjCount, 2u);
    EXPECT_EQ(find(h, {}), (std::vector<CK_OBJECT_HANDLE>{2, 3}));
    EXPECT_EQ(label(h, 2), "k1");
    EXPECT_EQ(p11->C_DestroyObject(h, 1), CKR_OBJECT_HANDLE_INVALID);

    // A refused deletion is handed on, and the table is rebuilt all the same.
    kt->destroyResult = CKR_FUNCTION_NOT_SUPPORTED;
    EXPECT_EQ(p11->C_DestroyObject(h, 2), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(enumerations(), 3u);
    EXPECT_TRUE(debuglog::contains("DestroyObject error "));

    // A deletion whose reload fails reports it.
    kt->destroyResult = CKR_OK;
    kt->objectsInitResult = OBJINIT_CARD_ERROR;
    EXPECT_EQ(p11->C_DestroyObject(h, 2), CKR_DEVICE_ERROR);
    EXPECT_TRUE(stale());
    kt->objectsInitResult = OBJINIT_NO_MEMORY;
    EXPECT_EQ(p11->C_DestroyObject(h, 3), CKR_HOST_MEMORY);
}

TEST_F(ObjectTableTest, DestroyObjectOfNoObjectTouchesNothing) {
    kt->objects.insert(kt->objects.begin() + 1, Object{});  // a position left empty
    start();
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    ASSERT_EQ(login(h), CKR_OK);
    fakepcsc::clearApduLog();
    for (CK_OBJECT_HANDLE bad : {CK_OBJECT_HANDLE(0), CK_OBJECT_HANDLE(2), CK_OBJECT_HANDLE(5)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(p11->C_DestroyObject(h, bad), CKR_OBJECT_HANDLE_INVALID);
    }
    EXPECT_TRUE(fakepcsc::apduLog().empty());
    EXPECT_FALSE(stale());
    EXPECT_EQ(p11->C_DestroyObject(0, 1), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(p11->C_CloseSession(h), CKR_OK);
    EXPECT_EQ(p11->C_DestroyObject(h, 1), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(kt->count("DestroyObject"), 0u);
}

}  // namespace
