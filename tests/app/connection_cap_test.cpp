#include "app/connection_cap.h"

#include <sys/resource.h>

#include "tests/support/test_support.h"

namespace trevolo {
namespace {

// The reserve grows with every thread that may hold store connections; the cap is what the
// limit leaves, never below 4.
TEST(DescriptorReserveTest, LimitLessTheReserveAndNeverBelowFour) {
  EXPECT_EQ(DescriptorReserve(1, 4), 4u + 6u + 15u + 32u);
  EXPECT_GT(DescriptorReserve(8, 4), DescriptorReserve(4, 4));
  EXPECT_GT(DescriptorReserve(4, 8), DescriptorReserve(4, 4));
  struct Case {
    uint64_t limit;
    size_t cap;
  };
  const size_t reserve = DescriptorReserve(2, 4);
  for (const Case& c : {Case{1024, 1024 - reserve}, Case{reserve + 5, 5}, Case{reserve + 4, 4},
                        Case{reserve, 4}, Case{10, 4}, Case{0, 4}}) {
    EXPECT_EQ(ConnectionCap(c.limit, 2, 4), c.cap) << c.limit;
  }
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(ConnectionCapForThisProcess(2, 4), ConnectionCap(own.rlim_cur, 2, 4));
  }
}

}  // namespace
}  // namespace trevolo
