#include "gtest/gtest.h"
TEST(Dorvik, Placeholder) {}
