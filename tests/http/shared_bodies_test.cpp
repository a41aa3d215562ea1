/*
 * Checks by pointer identity that equal large bodies get one buffer from SharedBodies, while
 * differing or small ones do not. The callers' pointers alone keep a buffer alive.
 */
#include "http/internal/shared_bodies.h"

#include <string>

#include "tests/support/test_support.h"

namespace trevolo {
namespace {

const std::string kLarge(SharedBodies::kMinShared, 'a');

TEST(SharedBodiesTest, IdenticalLargeBodiesShareOneBufferWhileOneIsHeld) {
  SharedBodies bodies;
  auto first = bodies.Share(kLarge);
  auto second = bodies.Share(kLarge);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(*second, kLarge);
}

TEST(SharedBodiesTest, DifferentOrSmallOrReleasedBodiesAreNotShared) {
  SharedBodies bodies;
  auto held = bodies.Share(kLarge);

  // Same length and equal up to the final byte, so telling them apart takes a comparison of the
  // whole content.
  std::string last_byte_differs = kLarge;
  last_byte_differs.back() = 'b';
  auto other = bodies.Share(last_byte_differs);
  EXPECT_NE(other.get(), held.get());
  EXPECT_EQ(*other, last_byte_differs);

  const std::string small(SharedBodies::kMinShared - 1, 'a');
  // Both temporaries live until the statement ends, so the addresses cannot coincide through
  // reuse.
  EXPECT_NE(bodies.Share(small).get(), bodies.Share(small).get());

  // Once nobody writes it any more, the buffer is gone: nothing keeps large bodies alive.
  std::weak_ptr<const std::string> released = held;
  held.reset();
  EXPECT_TRUE(released.expired());
  EXPECT_EQ(*bodies.Share(kLarge), kLarge);
}

}  // namespace
}  // namespace trevolo
