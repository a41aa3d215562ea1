// A connection's room for its pending operation: one operation at a time goes there, others and
// larger ones to the heap, and an Asio operation started with a bound handler really lands in
// it (else the room would silently go unused).
#include "http/internal/handler_memory.h"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tests/support/test_support.h"

namespace trevolo::engine {
namespace {

TEST(HandlerMemoryTest, OneBlockAtATimeInTheRoomTheRestFromTheHeap) {
  HandlerMemory memory;
  void* first = memory.Allocate(HandlerMemory::kBytes);
  EXPECT_TRUE(memory.in_use());
  void* second = memory.Allocate(16);  // the room is taken
  EXPECT_NE(first, second);
  memory.Deallocate(first);
  EXPECT_FALSE(memory.in_use());
  void* large = memory.Allocate(HandlerMemory::kBytes + 1);  // free, but too small for it
  EXPECT_FALSE(memory.in_use());
  EXPECT_EQ(memory.Allocate(8), first);  // the room again, once given back
  memory.Deallocate(large);
  memory.Deallocate(second);
  memory.Deallocate(first);
  EXPECT_FALSE(memory.in_use());
}

TEST(HandlerMemoryTest, AnOperationWithABoundHandlerIsPlacedInTheRoom) {
  boost::asio::io_context ioc;
  boost::asio::steady_timer timer(ioc);
  HandlerMemory memory;
  bool ran = false;
  timer.expires_after(std::chrono::milliseconds(1));
  timer.async_wait(BoundToMemory(memory, [&](const boost::system::error_code& ec) {
    EXPECT_FALSE(ec);
    // Given back before the handler runs: the handler may start the next operation there.
    EXPECT_FALSE(memory.in_use());
    ran = true;
  }));
  EXPECT_TRUE(memory.in_use());
  ioc.run();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(memory.in_use());
}

}  // namespace
}  // namespace trevolo::engine
