#include <gtest/gtest.h>
#include "raster.h"
TEST(X, Y) {}
