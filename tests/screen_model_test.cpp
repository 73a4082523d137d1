#include <gtest/gtest.h>
#include "console/screen_model.h"
TEST(ScreenModel, Placeholder) { ScreenModel s; ModelWriteText(s, "x"); EXPECT_EQ(ModelRowText(s,1), "x"); }
