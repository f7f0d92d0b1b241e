// What every family's token says of its user PIN and how its login lives
// beside other applications: the PIN flags of the token information after
// each wrong-PIN answer of the simulators, the generator flag, the new-PIN
// range of C_SetPIN, and another application's logout on the card.
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim/Factory.h"
#include "support/TokenFixture.h"

namespace {

using namespace tokentest;

constexpr CK_FLAGS kLow = CKF_USER_PIN_COUNT_LOW, kFinal = CKF_USER_PIN_FINAL_TRY, kLocked = CKF_USER_PIN_LOCKED;

struct Family {
    const char *name;  // the simulator's
    CK_SLOT_ID slot;
    std::string pin;
    CK_ULONG minPin, maxPin;
    bool rng;
    // Each wrong login until the card is blocked: its answer and the PIN
    // flags the token then shows.
    std::vector<std::pair<CK_RV, CK_FLAGS>> wrongLogins;
    // What another application's family logout sends to the card (none: it
    // resets the card).
    Bytes otherLogout;
};

void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }

std::vector<std::pair<CK_RV, CK_FLAGS>> counted(unsigned tries) {
    // 63 Cx with x tries left, then the blocked answer.
    std::vector<std::pair<CK_RV, CK_FLAGS>> out;
    for (unsigned left = tries - 1; left > 1; --left) out.push_back({CKR_PIN_INCORRECT, kLow});
    out.push_back({CKR_PIN_INCORRECT, kLow | kFinal});
    return out;
}

std::vector<Family> families() {
    auto idc = counted(3);
    idc.push_back({CKR_PIN_LOCKED, kLocked});  // the last try answers 69 83
    auto kt = counted(10);
    kt.push_back({CKR_PIN_INCORRECT, kLocked});  // 63 C0: none left
    kt.push_back({CKR_PIN_LOCKED, kLocked});
    // The applet's wrong-PIN answer counts nothing: only that a wrong PIN was given.
    std::vector<std::pair<CK_RV, CK_FLAGS>> applet(10, {CKR_PIN_INCORRECT, kLow});
    applet.push_back({CKR_PIN_LOCKED, kLocked});
    const Bytes appletLogout{0x80, 0x15, 0x20, 0x00, 0x00};
    return {
        {"idc", 0, "1234", 4, 4, false, idc, {}},
        {"kaztoken", 1, "12345678", 8, 32, true, kt, {0x80, 0x40, 0x00, 0x00}},
        {"jacarta", 2, "12345678", 8, 10, true, applet, appletLogout},
        {"et72k", 3, "12345678", 8, 31, false, applet, appletLogout},
    };
}

class PinStateTest : public TokenTest, public testing::WithParamInterface<Family> {
protected:
    PinStateTest() : TokenTest(GetParam().slot, GetParam().pin) {}
    void SetUp() override {
        TokenTest::SetUp();
        card = sim::makeCard(GetParam().name);
        insert("Reader 0", card);
    }

    CK_FLAGS tokenFlags() {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(p11->C_GetTokenInfo(GetParam().slot, &info), CKR_OK);
        return info.flags;
    }
    CK_FLAGS pinFlags() { return tokenFlags() & (kLow | kFinal | kLocked); }
    std::string wrongPin() const { return std::string(GetParam().pin.size(), '9'); }

    CK_OBJECT_HANDLE rsaKey(CK_SESSION_HANDLE h) {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        auto keys = findAll(h, {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}});
        return keys.empty() ? CK_INVALID_HANDLE : keys.front();
    }
    CK_RV sign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
        if (const CK_RV rv = signInit(h, CKM_RSA_PKCS, key)) return rv;
        Bytes data(35, 0x5A), sig(256);
        CK_ULONG len = CK_ULONG(sig.size());
        return p11->C_Sign(h, data.data(), CK_ULONG(data.size()), sig.data(), &len);
    }
    CK_STATE state(CK_SESSION_HANDLE h) {
        CK_SESSION_INFO info{};
        EXPECT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
        return info.state;
    }

    std::shared_ptr<sim::Card> card;
};

TEST_P(PinStateTest, FlagsFollowEachWrongPinAnswerUntilTheCardBlocks) {
    const Family &f = GetParam();
    EXPECT_EQ(tokenFlags() & CKF_RNG, f.rng ? CKF_RNG : 0u);
    CK_SESSION_HANDLE h = open();
    EXPECT_EQ(pinFlags(), 0u);
    for (size_t i = 0; i < f.wrongLogins.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "wrong login " << i + 1);
        EXPECT_EQ(login(h, wrongPin()), f.wrongLogins[i].first);
        EXPECT_EQ(pinFlags(), f.wrongLogins[i].second);
    }
    // Blocked: the right PIN too is refused, and the flags stay.
    EXPECT_EQ(login(h), CKR_PIN_LOCKED);
    EXPECT_EQ(pinFlags(), kLocked);
    EXPECT_EQ(tokenFlags() & ~(kLow | kFinal | kLocked | CKF_RNG), 0x40Cu);
}

TEST_P(PinStateTest, AGoodLoginClearsTheFlagsAndTheCardTakesThemAway) {
    CK_SESSION_HANDLE h = open();
    ASSERT_EQ(login(h, wrongPin()), CKR_PIN_INCORRECT);
    EXPECT_EQ(pinFlags() & kLow, kLow);
    ASSERT_EQ(login(h), CKR_OK);
    EXPECT_EQ(pinFlags(), 0u);
    ASSERT_EQ(p11->C_Logout(h), CKR_OK);

    // Forgotten with the card: another card (the same one out and in) starts clean.
    ASSERT_EQ(login(h, wrongPin()), CKR_PIN_INCORRECT);
    EXPECT_NE(pinFlags(), 0u);
    fakepcsc::removeCard(reader);
    refresh();
    fakepcsc::insertCard(reader, card);
    refresh();
    EXPECT_EQ(pinFlags(), 0u);
}

TEST_P(PinStateTest, NewPinOutsideTheStatedRangeIsRefusedBeforeAnyCommand) {
    const Family &f = GetParam();
    CK_TOKEN_INFO info{};
    ASSERT_EQ(p11->C_GetTokenInfo(f.slot, &info), CKR_OK);
    ASSERT_EQ(info.ulMinPinLen, f.minPin);
    ASSERT_EQ(info.ulMaxPinLen, f.maxPin);
    CK_SESSION_HANDLE h = open();
    if (f.slot == 0) {  // the identity card changes no PIN
        EXPECT_EQ(setPin(h, f.pin, "4321"), CKR_FUNCTION_NOT_SUPPORTED);
        return;
    }
    for (CK_ULONG len : {CK_ULONG(1), f.minPin - 1, f.maxPin + 1}) {
        SCOPED_TRACE(len);
        clearLog();
        EXPECT_EQ(setPin(h, f.pin, std::string(len, '7')), CKR_PIN_LEN_RANGE);
        EXPECT_EQ(traffic(), 0u);
    }
    // Both ends of the range go to the card.
    const std::string shortest(f.minPin, '7'), longest(f.maxPin, '8');
    ASSERT_EQ(setPin(h, f.pin, shortest), CKR_OK);
    ASSERT_EQ(setPin(h, shortest, longest), CKR_OK);
    EXPECT_EQ(login(h, longest), CKR_OK);
}

// Another application's logout ends the card's verification for every
// connection: the next command that needs it is refused, the login is
// forgotten, and the next C_Login verifies again.
TEST_P(PinStateTest, AnotherApplicationsLogoutEndsTheLogin) {
    const Family &f = GetParam();
    CK_SESSION_HANDLE h = openLoggedIn();
    CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION);
    const CK_OBJECT_HANDLE key = rsaKey(h);
    ASSERT_NE(key, CK_INVALID_HANDLE);
    ASSERT_EQ(sign(h, key), CKR_OK);

    if (f.otherLogout.empty())
        fakepcsc::resetByOtherProcess(reader);
    else
        ASSERT_EQ(status(card->process(f.otherLogout)), 0x9000);
    EXPECT_EQ(sign(h, key), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(state(h), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(state(ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(signInit(h, CKM_RSA_PKCS, key), CKR_USER_NOT_LOGGED_IN);

    clearLog();
    ASSERT_EQ(login(h), CKR_OK);
    EXPECT_GE(traffic(), 1u);  // verified on the card
    EXPECT_EQ(state(ro), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(sign(h, key), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Families, PinStateTest, testing::ValuesIn(families()),
                         [](const testing::TestParamInfo<Family> &i) { return std::string(i.param.name); });

}  // namespace
