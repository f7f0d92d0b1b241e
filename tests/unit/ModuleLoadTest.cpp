// The shipped module loaded from its file the way a host loads it, its
// table taken from its one export, its PC/SC calls served by the fake
// library that stands in for the platform's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <span>
#include <string>

#include "fake/FakePcsc.h"
#include "pkcs11/VORT_PKCS11.h"
#include "sim/Card.h"
#include "sim/Factory.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace {

// Owns one load of the module and releases it at the end of its life. A failed load does not
// throw; it leaves the handle null, so loaded() has to be checked before symbol() is used.
class LoadedModule {
public:
    explicit LoadedModule(const char *file) {
#ifdef _WIN32
        handle_ = LoadLibraryA(file);
#else
        // RTLD_NOW resolves the module's symbols at once, so a missing one fails the load here and
        // not a later call. RTLD_LOCAL keeps its names out of the global scope.
        handle_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
#endif
    }
    ~LoadedModule() {
        if (!handle_) return;
#ifdef _WIN32
        FreeLibrary(handle_);
#else
        dlclose(handle_);
#endif
    }
    // A copy would hold the same handle and release it a second time.
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // Returns null for a name the module does not export. On Linux a null handle would search the
    // whole program instead, so the load must have succeeded.
    void *symbol(const char *name) const {
#ifdef _WIN32
        return reinterpret_cast<void *>(GetProcAddress(handle_, name));
#else
        return dlsym(handle_, name);
#endif
    }

private:
#ifdef _WIN32
    HMODULE handle_ = nullptr;
#else
    void *handle_ = nullptr;
#endif
};

// The PKCS#11 text fields are padded with blanks and have no terminating null, so the size must be
// given.
std::string text(const unsigned char *field, size_t size) {
    return std::string(reinterpret_cast<const char *>(field), size);
}

class ModuleLoadTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can use p11 without
    // checking it.
    void SetUp() override {
        fakepcsc::reset();
        ASSERT_TRUE(module.loaded()) << VORT_MODULE_FILE;
        auto getFunctionList =
            reinterpret_cast<CK_C_GetFunctionList>(module.symbol("C_GetFunctionList"));
        ASSERT_NE(getFunctionList, nullptr);
        ASSERT_EQ(getFunctionList(&p11), CKR_OK);
    }

    LoadedModule module{VORT_MODULE_FILE};
    CK_FUNCTION_LIST_PTR p11 = nullptr;
};

TEST_F(ModuleLoadTest, ExportsGetFunctionListAlone) {
    // These names exist inside the module, but a host may reach them only through the table. An
    // export list that grew would fail here.
    for (const char *name : {"C_Initialize", "C_Finalize", "C_GetInfo", "C_GetSlotList",
                             "C_SetSCContext", "VORT_GetSlotList", "VORTSCProcessAPDUEx",
                             "fVORTTokensInit", "stVORTTokens", "hSC"})
        EXPECT_EQ(module.symbol(name), nullptr) << name;
    EXPECT_EQ(p11->version.major, 2);
    EXPECT_EQ(p11->version.minor, 30);
    // The extra entry lies behind the standard table, so it is read through the larger structure
    // that begins with the same entries.
    EXPECT_NE(reinterpret_cast<const VORT_FUNCTION_LIST *>(p11)->C_SetSCContext, nullptr);
}

TEST_F(ModuleLoadTest, InitializeInfoSlotListFinalizeThroughTheFakeLibrary) {
    fakepcsc::addReader("Fake Reader 0", std::make_shared<sim::AtrOnlyCard>(sim::atrs::JaCarta));

    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);

    // The library's own answer, filled into the host's CK_INFO layout.
    CK_INFO info{};
    ASSERT_EQ(p11->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(text(info.libraryDescription, sizeof info.libraryDescription),
              "VORT PKCS11 Library             ");
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
    EXPECT_EQ(info.libraryVersion.major, 1);

    // The reader's ATR reaches the module through the platform's reader-state
    // records and is recognised.
    CK_ULONG count = 0;
    ASSERT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    // All four slots are counted although there is one reader, because CK_FALSE asks for slots
    // without a token too.
    EXPECT_EQ(count, 4u);

    // 99 is no slot ID of this module, so an entry that was not written would be noticed.
    CK_SLOT_ID slots[4] = {99, 99, 99, 99};
    count = 4;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(slots[0], 2u);  // the JaCarta slot
    EXPECT_GE(fakepcsc::callCount(fakepcsc::Call::GetStatusChange), 1u);

    // Read before C_Finalize, so that the released context can be compared with the one that was
    // in use.
    const long context = fakepcsc::establishedContext();
    EXPECT_NE(context, 0);
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(fakepcsc::releasedContexts().size(), 1u);
    EXPECT_EQ(fakepcsc::releasedContexts()[0], context);
}

// An identity card that accepts every command and counts its power cycles:
// enough to follow the reset at logout on every platform.
class AgreeingIdCard : public sim::Card {
public:
    sim::Bytes atr() const override { return sim::atrs::IDC; }
    unsigned long protocol() const override { return 1; }
    void powerOn() override { ++powerCycles; }
    unsigned powerCycles = 0;

protected:
    // Any command succeeds with an empty reply, so the login works without a PIN check.
    sim::Bytes handle(std::span<const uint8_t>) override { return sw(0x9000); }
};

TEST_F(ModuleLoadTest, IdentityCardLogoutResetsTheCardThroughTheFakeLibrary) {
    auto card = std::make_shared<AgreeingIdCard>();
    fakepcsc::addReader("Fake Reader 0", card);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    CK_UTF8CHAR pin[] = "1234";
    ASSERT_EQ(p11->C_Login(h, CKU_USER, pin, 4), CKR_OK);
    ASSERT_EQ(card->powerCycles, 0u);
    EXPECT_EQ(p11->C_Logout(h), CKR_OK);
    EXPECT_EQ(fakepcsc::callCount(fakepcsc::Call::Reconnect), 1u);
    EXPECT_EQ(card->powerCycles, 1u);
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
}

#ifndef _WIN32
CK_FUNCTION_LIST_PTR exitingHost = nullptr;

// A host that loads the module after registering its own exit handler, and
// finalizes there with a session open: the module's static destructors
// have run by then.
TEST(ModuleExitTest, FinalizeFromAHostsExitHandler) {
    EXPECT_EXIT(
        {
            fakepcsc::reset();
            fakepcsc::addReader("Fake Reader 0", std::shared_ptr<sim::Card>(sim::makeCard("jacarta")));
            std::atexit([] {
                if (exitingHost->C_Finalize(nullptr) != CKR_OK) std::_Exit(3);
            });
            auto *module = new LoadedModule(VORT_MODULE_FILE);  // stays loaded until the process ends
            auto getFunctionList =
                reinterpret_cast<CK_C_GetFunctionList>(module->symbol("C_GetFunctionList"));
            if (!getFunctionList || getFunctionList(&exitingHost) != CKR_OK) std::_Exit(2);
            CK_ULONG count = 0;
            if (exitingHost->C_Initialize(nullptr) != CKR_OK ||
                exitingHost->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count != 1)
                std::_Exit(2);
            CK_SESSION_HANDLE h = 0;
            if (exitingHost->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK)
                std::_Exit(4);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
