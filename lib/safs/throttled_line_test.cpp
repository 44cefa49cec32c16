#include "lib/safs/throttled_line.h"

#include <gtest/gtest.h>

namespace {

TEST(ThrottledLine, OneLinePerIntervalWithTheNumberHeldBack) {
  ks::safs::ThrottledLine line(10);
  long held = -1;
  // The first is written at once, with nothing held back.
  ASSERT_TRUE(line.Take(&held, 1000));
  EXPECT_EQ(held, 0);
  // Those within the interval are counted, not written.
  for (time_t t : {1000, 1001, 1009}) EXPECT_FALSE(line.Take(&held, t)) << t;
  // The next after the interval is written with their number.
  ASSERT_TRUE(line.Take(&held, 1010));
  EXPECT_EQ(held, 3);
  EXPECT_FALSE(line.Take(&held, 1015));
  // A later line after a quiet while holds back nothing more than counted.
  ASSERT_TRUE(line.Take(&held, 5000));
  EXPECT_EQ(held, 1);
  ASSERT_TRUE(line.Take(&held, 6000));
  EXPECT_EQ(held, 0);
  line.Reset();
  EXPECT_TRUE(line.Take(&held, 6001));
}

}  // namespace
