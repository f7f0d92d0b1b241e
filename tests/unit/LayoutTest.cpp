// Layout of the PKCS#11 structures and of the function table on each
// platform: 1-byte packing and a 32-bit CK_ULONG on Windows, natural
// alignment and the native unsigned long on Linux. A host built against the
// standard's headers reads these bytes, so they are pinned as numbers.
#include <cstddef>
#include <cstring>

#include "support/Module.h"

extern "C" CK_RV C_SetSCContext(SCARDCONTEXT hContext);

namespace {

struct Layout {
    size_t firstEntry;  // offset of the table's first function pointer
    size_t ulong;       // sizeof(CK_ULONG)
    size_t info;        // sizeof(CK_INFO)
    size_t tokenInfo;   // sizeof(CK_TOKEN_INFO)
    size_t attribute;   // sizeof(CK_ATTRIBUTE)
    size_t atrArea;     // ATR bytes of a PC/SC reader state
};

#if defined(_WIN64)
constexpr Layout expected{2, 4, 72, 160, 16, 36};
#elif defined(_WIN32)
constexpr Layout expected{2, 4, 72, 160, 12, 36};
#elif defined(__LP64__)
constexpr Layout expected{8, 8, 88, 208, 24, 33};
#else
constexpr Layout expected{4, 4, 76, 160, 12, 33};
#endif

constexpr size_t pointer = sizeof(void *);
constexpr size_t standardEntries = 68;

static_assert(offsetof(CK_FUNCTION_LIST, C_Initialize) == expected.firstEntry);
static_assert(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent) ==
              expected.firstEntry + (standardEntries - 1) * pointer);
static_assert(sizeof(CK_FUNCTION_LIST) == expected.firstEntry + standardEntries * pointer);
// The module's extra entry follows the standard ones directly.
static_assert(offsetof(VORT_FUNCTION_LIST, C_SetSCContext) == sizeof(CK_FUNCTION_LIST));
static_assert(sizeof(VORT_FUNCTION_LIST) == sizeof(CK_FUNCTION_LIST) + pointer);

static_assert(sizeof(CK_ULONG) == expected.ulong);
static_assert(sizeof(CK_INFO) == expected.info);
static_assert(sizeof(CK_TOKEN_INFO) == expected.tokenInfo);
static_assert(sizeof(CK_ATTRIBUTE) == expected.attribute);
static_assert(sizeof(VORT_READERSTATE{}.rgbAtr) == expected.atrArea);

template <class T>
T entryAt(const CK_FUNCTION_LIST *table, size_t offset) {
    T entry;
    std::memcpy(&entry, reinterpret_cast<const unsigned char *>(table) + offset, sizeof entry);
    return entry;
}

}  // namespace

using LayoutTest = ModuleTest;

// The bytes of the table handed out, read as a host compiled for this
// platform reads them.
TEST_F(LayoutTest, TableEntriesSitAtThePlatformOffsets) {
    const size_t first = expected.firstEntry;
    EXPECT_EQ(entryAt<CK_C_Initialize>(p11, first), &C_Initialize);
    EXPECT_EQ(entryAt<CK_C_Finalize>(p11, first + pointer), &C_Finalize);
    EXPECT_EQ(entryAt<CK_C_GetFunctionList>(p11, first + 3 * pointer), &C_GetFunctionList);
    EXPECT_EQ(entryAt<CK_C_WaitForSlotEvent>(p11, first + 67 * pointer), &C_WaitForSlotEvent);
    EXPECT_EQ(entryAt<CK_C_SetSCContext>(p11, first + 68 * pointer), &C_SetSCContext);
}
