// Fixture for in-process tests: a fresh fake PC/SC layer and log, and the
// module's function table.
#pragma once

#include <gtest/gtest.h>

#include "fake/FakePcsc.h"
#include "pkcs11/VORT_PKCS11.h"
#include "support/DebugLog.h"

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR);

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakepcsc::reset();
        debuglog::clear();
        ASSERT_EQ(C_GetFunctionList(&p11), CKR_OK);
    }
    void TearDown() override { p11->C_Finalize(nullptr); }

    // The 69th entry of the table.
    CK_C_SetSCContext setSCContext() const {
        return reinterpret_cast<const VORT_FUNCTION_LIST *>(p11)->C_SetSCContext;
    }

    CK_FUNCTION_LIST_PTR p11 = nullptr;
};
