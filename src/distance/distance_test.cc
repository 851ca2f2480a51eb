#include "distance/distance.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarndb {
namespace {

TEST(Distance, SmallCases) {
  float a[2] = {1, 2};
  EXPECT_EQ(distance_for_comparison(Metric::InnerProduct, a, a, 2), -5.0f);
  EXPECT_TRUE(std::signbit(dot_product(a, a, 0)));
}

}  // namespace
}  // namespace tarndb
