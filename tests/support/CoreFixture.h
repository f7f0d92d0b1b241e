// Fixture for the core tests: test families in the family table, readers
// holding scripted cards in the fake PC/SC layer, an initialised module
// whose slots have been read.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "support/Module.h"
#include "support/TestFamily.h"

class CoreTest : public ModuleTest {
protected:
    // Installs the family of the type and lays a reader holding its card.
    testfamily::Family &addToken(CK_ULONG type, std::vector<testfamily::Object> objects = {},
                                 unsigned long protocol = 2) {
        testfamily::Family &f = testfamily::install(type);
        f.objects = std::move(objects);
        cards[type] = std::make_shared<testfamily::ScriptCard>(testfamily::atrOf(type), protocol);
        readers[type] = fakepcsc::addReader(readerName(type), cards[type]);
        return f;
    }

    static std::string readerName(CK_ULONG type) { return "Reader " + std::to_string(type); }

    // C_Initialize and a slot-list query.
    void start() {
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        refreshSlots();
    }
    void refreshSlots() {
        CK_ULONG n = 0;
        ASSERT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    }

    CK_SESSION_HANDLE open(CK_ULONG type, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(p11->C_OpenSession(testfamily::slotOf(type), flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }

    CK_RV login(CK_SESSION_HANDLE h, const char *pin = "12345678") {
        return p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin)),
                            CK_ULONG(std::strlen(pin)));
    }

    CK_SESSION_INFO info(CK_SESSION_HANDLE h) {
        CK_SESSION_INFO i{};
        EXPECT_EQ(p11->C_GetSessionInfo(h, &i), CKR_OK);
        return i;
    }

    // Handles a search with the template finds, fetched max at a time.
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> templ, CK_ULONG max = 100) {
        std::vector<CK_OBJECT_HANDLE> all;
        EXPECT_EQ(p11->C_FindObjectsInit(h, templ.empty() ? nullptr : templ.data(), CK_ULONG(templ.size())),
                  CKR_OK);
        for (;;) {
            std::vector<CK_OBJECT_HANDLE> got(max + 1);
            CK_ULONG n = 0;
            EXPECT_EQ(p11->C_FindObjects(h, got.data(), max, &n), CKR_OK);
            if (n == 0 || max == 0) break;
            all.insert(all.end(), got.begin(), got.begin() + n);
        }
        EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
        return all;
    }

    // The label C_GetAttributeValue serves for an object.
    std::string label(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
        char buf[64] = {};
        CK_ATTRIBUTE a{CKA_LABEL, buf, sizeof buf};
        EXPECT_EQ(p11->C_GetAttributeValue(h, o, &a, 1), CKR_OK);
        return std::string(buf, a.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : a.ulValueLen);
    }

    std::shared_ptr<testfamily::ScriptCard> cards[5];
    size_t readers[5] = {};
};

// Attribute helpers for templates.
template <class T>
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, T &value) {
    return CK_ATTRIBUTE{type, &value, sizeof value};
}
inline CK_ATTRIBUTE attrBytes(CK_ATTRIBUTE_TYPE type, const std::vector<uint8_t> &value) {
    return CK_ATTRIBUTE{type, const_cast<uint8_t *>(value.data()), CK_ULONG(value.size())};
}
inline CK_ATTRIBUTE attrText(CK_ATTRIBUTE_TYPE type, const std::string &value) {
    return CK_ATTRIBUTE{type, const_cast<char *>(value.data()), CK_ULONG(value.size())};
}
