#include "app/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "util/mutex.h"

namespace trevolo {

bool SignalQueue::Offer(int sig) {
  MutexLock lock(mu_);
  if (signal_) return false;
  signal_ = sig;
  ready_.Signal();
  return true;
}

int SignalQueue::Wait() {
  MutexLock lock(mu_);
  while (!signal_.has_value()) ready_.Wait(mu_);
  int sig = *signal_;
  signal_.reset();
  return sig;
}

std::shared_ptr<SignalQueue> NewSignalQueue() { return std::make_shared<SignalQueue>(); }

namespace {

struct WatcherState {
  Mutex mu;
  std::shared_ptr<SignalQueue> queue GUARDED_BY(mu);  // set once registered
  bool ending GUARDED_BY(mu) = false;                 // set by EndStopSignalWatcher()
  bool ignored_at_start[2] = {false, false};          // constant after install: SIGINT, SIGTERM
  std::thread watcher;  // started by InstallStopSignalWatcher(), joined by EndStopSignalWatcher()
};

WatcherState& State() {
  static WatcherState* state = new WatcherState();  // used until the process ends
  return *state;
}

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Gives sig the effect it would have had without the watcher.
void ActAsUnregistered(int sig, bool ignored) {
  if (ignored) return;
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);           // ends the process
  std::_Exit(128 + sig);  // not reached unless the default action was changed meanwhile
}

void Watch() {
  const sigset_t set = StopSignalSet();
  while (true) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    WatcherState& state = State();
    MutexLock lock(state.mu);
    if (state.ending) return;
    if (!state.queue) {
      ActAsUnregistered(sig, state.ignored_at_start[sig == SIGTERM ? 1 : 0]);
      continue;
    }
    state.queue->Offer(sig);  // a full queue drops it
  }
}

bool IsIgnored(int sig) {
  struct sigaction current {};
  return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void InstallStopSignalWatcher() {
  WatcherState& state = State();
  state.ignored_at_start[0] = IsIgnored(SIGINT);
  state.ignored_at_start[1] = IsIgnored(SIGTERM);
  const sigset_t set = StopSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  state.watcher = std::thread(Watch);
}

void EndStopSignalWatcher() {
  WatcherState& state = State();
  if (!state.watcher.joinable()) return;
  {
    MutexLock lock(state.mu);
    state.ending = true;
  }
  // Wakes the watcher's sigwait; it sees ending and returns (so does a real signal first).
  // SIGTERM is blocked in every thread and only taken by the watcher's sigwait: this wakes it
  // and ends nothing.
  // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread)
  ::pthread_kill(state.watcher.native_handle(), SIGTERM);
  state.watcher.join();
}

void RegisterStopSignals(std::shared_ptr<SignalQueue> queue) {
  WatcherState& state = State();
  MutexLock lock(state.mu);
  state.queue = std::move(queue);
}

}  // namespace trevolo
