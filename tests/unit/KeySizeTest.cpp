// Key-pair generation on every family: an RSA size the token does not make
// is refused before any card command, the one it makes goes through.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "sim/Factory.h"
#include "support/Module.h"

namespace {

struct FamilyCase {
    const char *name;  // simulator
    // The slot goes with the token family, not with the reader count: each test adds a single
    // reader, yet et72k is still opened in slot 3.
    CK_SLOT_ID slot;
    std::string pin;
};
// GoogleTest finds this by argument-dependent lookup and prints the family name as the parameter.
void PrintTo(const FamilyCase &c, std::ostream *os) { *os << c.name; }
const FamilyCase kFamilies[] = {
    {"idc", 0, "1234"}, {"kaztoken", 1, "12345678"}, {"jacarta", 2, "12345678"}, {"et72k", 3, "12345678"}};

class KeySizeTest : public ModuleTest, public ::testing::WithParamInterface<FamilyCase> {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        fakepcsc::addReader(std::string("Reader ") + GetParam().name, sim::makeCard(GetParam().name));
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        CK_ULONG n = 0;
        ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        ASSERT_EQ(p11->C_OpenSession(GetParam().slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
                  CKR_OK);
        // C_Login takes a non-const pointer and GetParam() is const, so the PIN is copied first.
        std::string pin = GetParam().pin;
        ASSERT_EQ(p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), CK_ULONG(pin.size())),
                  CKR_OK);
    }

    // An RSA key pair whose templates hold these attributes (and the
    // identity card's key set).
    CK_RV generate(std::vector<CK_ATTRIBUTE> pub, std::vector<CK_ATTRIBUTE> priv = {}) {
        // Appending to the by-value copy leaves the caller's list alone and means the public
        // template is never empty. An empty private one goes in as null with count 0.
        pub.push_back({CKA_ID, &keySet, 1});
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
        return p11->C_GenerateKeyPair(h, &m, pub.data(), CK_ULONG(pub.size()), priv.empty() ? nullptr : priv.data(),
                                      CK_ULONG(priv.size()), &hPub, &hPriv);
    }

    CK_SESSION_HANDLE h = 0;
    // A member, because the template stores its address and not its value.
    CK_BYTE keySet = 0x87;
};

TEST_P(KeySizeTest, SizeTheTokenDoesNotMakeIsRefusedUnsent) {
    // 2047 and 2049 sit on either side of the accepted 2048, and ~0 is the largest CK_ULONG. Each
    // size is tried in the public template alone, then in the private one alone.
    for (CK_ULONG bits : {CK_ULONG(12345), CK_ULONG(0), CK_ULONG(1024), CK_ULONG(2047), CK_ULONG(2049),
                          CK_ULONG(4096), ~CK_ULONG(0)}) {
        SCOPED_TRACE(bits);
        // Drops what SetUp logged, so the emptiness check covers just the two calls below.
        fakepcsc::clearApduLog();
        EXPECT_EQ(generate({{CKA_MODULUS_BITS, &bits, sizeof bits}}), CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(generate({}, {{CKA_MODULUS_BITS, &bits, sizeof bits}}), CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_TRUE(fakepcsc::apduLog().empty());
    }
    // A size that is not one CK_ULONG is no size.
    CK_ULONG bits = 2048;
    fakepcsc::clearApduLog();
    // The value 2048 is itself accepted, so only the length can cause the refusal: 7 bytes where
    // CK_ULONG has 8, 3 where it has 4.
    EXPECT_EQ(generate({{CKA_MODULUS_BITS, &bits, sizeof bits - 1}}), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_TRUE(fakepcsc::apduLog().empty());
}

TEST_P(KeySizeTest, TheSizeTheTokenMakesIsGenerated) {
    CK_ULONG bits = 2048;
    ASSERT_EQ(generate({{CKA_MODULUS_BITS, &bits, sizeof bits}}), CKR_OK);
    EXPECT_FALSE(fakepcsc::apduLog().empty());
}

// The family name becomes the test name's suffix, so names in kFamilies must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Families, KeySizeTest, ::testing::ValuesIn(kFamilies),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
