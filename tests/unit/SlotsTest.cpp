#include <cstring>
#include <memory>
#include <string>

#include "sim/Card.h"
#include "support/Module.h"

namespace {

std::shared_ptr<sim::Card> cardWith(sim::Bytes atr) { return std::make_shared<sim::AtrOnlyCard>(std::move(atr)); }

std::string text(const CK_UTF8CHAR *field, size_t size) { return std::string(reinterpret_cast<const char *>(field), size); }

class SlotsTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    }
    CK_ULONG count(CK_BBOOL present) {
        CK_ULONG n = 99;
        EXPECT_EQ(p11->C_GetSlotList(present, nullptr, &n), CKR_OK);
        return n;
    }
};

TEST_F(SlotsTest, SmokeOneJaCarta) {
    fakepcsc::addReader("Reader A 0", cardWith(sim::atrs::JaCarta));
    EXPECT_EQ(count(CK_FALSE), 4u);
    EXPECT_EQ(count(CK_TRUE), 1u);
    CK_SLOT_INFO info;
    ASSERT_EQ(p11->C_GetSlotInfo(2, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT);
    EXPECT_EQ(text(info.slotDescription, 10), "Reader A 0");
    EXPECT_EQ(text(info.manufacturerID, 7), "Reader ");
}

}  // namespace
