// The stop-signal watcher changes process-wide signal state, so each case runs in a child
// process of its own (death tests in the "threadsafe" style re-run this binary).
#include "app/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

class StopSignalsDeathTest : public ::testing::Test {
 protected:
  StopSignalsDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Waits until no SIGINT or SIGTERM is pending for the process any more (the watcher took it).
void AwaitTaken() {
  for (int i = 0; i < 1000; ++i) {
    sigset_t pending;
    sigpending(&pending);
    if (!sigismember(&pending, SIGINT) && !sigismember(&pending, SIGTERM)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Let the watcher finish acting on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(StopSignalsDeathTest, BeforeRegistrationASignalEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        InstallStopSignalWatcher();
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::_Exit(3);
      },
      KilledBySignal(SIGTERM), "");
}

TEST_F(StopSignalsDeathTest, AfterRegistrationSignalsQueueOneAndTheRestAreAbsorbed) {
  EXPECT_EXIT(
      {
        InstallStopSignalWatcher();
        auto queue = NewSignalQueue();
        RegisterStopSignals(queue);
        ::kill(::getpid(), SIGTERM);
        AwaitTaken();
        for (int i = 0; i < 3; ++i) {
          ::kill(::getpid(), SIGINT);
          AwaitTaken();
        }
        const int first = queue->Wait();
        bool more = queue->Offer(0);  // room again: the later SIGINTs were dropped, not kept
        std::_Exit(first == SIGTERM && more ? 0 : 1);
      },
      ExitedWithCode(0), "");
}

TEST_F(StopSignalsDeathTest, SignalIgnoredAtStartStaysIgnoredUntilRegistration) {
  EXPECT_EXIT(
      {
        ::signal(SIGINT, SIG_IGN);
        InstallStopSignalWatcher();
        ::kill(::getpid(), SIGINT);
        AwaitTaken();
        auto queue = NewSignalQueue();
        RegisterStopSignals(queue);
        ::kill(::getpid(), SIGINT);
        std::_Exit(queue->Wait() == SIGINT ? 0 : 1);
      },
      ExitedWithCode(0), "");
}

TEST_F(StopSignalsDeathTest, ThreadsStartedLaterLeaveTheSignalsToTheWatcher) {
  EXPECT_EXIT(
      {
        InstallStopSignalWatcher();
        auto queue = NewSignalQueue();
        std::thread worker([] {
          // A thread-directed signal to a thread that inherited the blocked mask stays
          // pending instead of ending the process.
          sigset_t mask;
          pthread_sigmask(SIG_SETMASK, nullptr, &mask);
          std::_Exit(sigismember(&mask, SIGINT) && sigismember(&mask, SIGTERM) ? 0 : 1);
        });
        worker.join();
      },
      ExitedWithCode(0), "");
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TREVOLO_UNDER_THREAD_SANITIZER 1
#endif
#endif

// Ending the watcher joins its thread; a stop signal then stays pending.
TEST_F(StopSignalsDeathTest, EndingTheWatcherJoinsItAndLeavesSignalsPending) {
#ifdef TREVOLO_UNDER_THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer takes signals into its own handling, so a blocked signal does "
                  "not read as pending";
#endif
  EXPECT_EXIT(
      {
        // Threads of this process (a sanitizer runtime may keep one of its own).
        auto threads = [] {
          size_t n = 0;
          for ([[maybe_unused]] const auto& entry :
               std::filesystem::directory_iterator("/proc/self/task")) {
            ++n;
          }
          return n;
        };
        const size_t before = threads();
        InstallStopSignalWatcher();
        RegisterStopSignals(NewSignalQueue());
        EndStopSignalWatcher();
        const size_t after = threads();
        pthread_kill(pthread_self(), SIGTERM);  // blocked here: it stays pending
        sigset_t pending;
        sigpending(&pending);
        std::_Exit(after == before && sigismember(&pending, SIGTERM) ? 0 : 1);
      },
      ExitedWithCode(0), "");
}

}  // namespace
}  // namespace trevolo
