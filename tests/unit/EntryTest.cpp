#include <cstddef>

#include "support/Module.h"

TEST_F(ModuleTest, TableCarriesVersion230AndSetSCContextLast) {
    EXPECT_EQ(p11->version.major, 2);
    EXPECT_EQ(p11->version.minor, 30);
    EXPECT_EQ(offsetof(VORT_FUNCTION_LIST, C_SetSCContext), sizeof(CK_FUNCTION_LIST));
    EXPECT_NE(setSCContext(), nullptr);
}
