// Fixture for the slot and token tests: an initialised module, readers
// with cards that are known by their ATR alone, and text helpers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/Card.h"
#include "support/Module.h"

inline std::shared_ptr<sim::Card> card(sim::Bytes atr) { return std::make_shared<sim::AtrOnlyCard>(std::move(atr)); }

// A fixed-size PKCS#11 text field as a string (no terminator expected).
template <size_t N>
std::string text(const CK_UTF8CHAR (&field)[N]) {
    return std::string(reinterpret_cast<const char *>(field), N);
}

inline std::string padded(const std::string &s, size_t n) { return s + std::string(n - s.size(), ' '); }

class SlotsTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    }

    std::vector<CK_SLOT_ID> slotList(CK_BBOOL present) {
        CK_ULONG n = 0;
        EXPECT_EQ(p11->C_GetSlotList(present, nullptr, &n), CKR_OK);
        std::vector<CK_SLOT_ID> list(n);
        EXPECT_EQ(p11->C_GetSlotList(present, list.data(), &n), CKR_OK);
        list.resize(n);
        return list;
    }

    CK_SLOT_INFO slotInfo(CK_SLOT_ID id) {
        CK_SLOT_INFO info{};
        EXPECT_EQ(p11->C_GetSlotInfo(id, &info), CKR_OK) << id;
        return info;
    }
};
