#include <gtest/gtest.h>
TEST(LookStorePeer, Placeholder) {}
