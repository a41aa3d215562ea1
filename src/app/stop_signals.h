// Stop signals (SIGINT and SIGTERM): until the entry registers for them they keep the effect
// they had when the process started (by default: the process ends at once); once registered,
// each is put into a SignalQueue that the main thread waits on, and none ends the process by
// itself.
//
// How: InstallStopSignalWatcher() blocks both signals in the calling thread before any other
// thread exists, so that every thread created later inherits the blocked mask and no thread
// ever takes them asynchronously. One watcher thread takes them with sigwait(). Before
// RegisterStopSignals() it gives a signal its inherited effect (restores the default action
// and raises it again, or drops it when it was ignored); afterwards it offers it to the queue.
#pragma once

#include <memory>
#include <optional>

#include "util/mutex.h"

namespace trevolo {

// A queue with room for exactly one signal. Offer may be called from any thread; Wait from
// one thread at a time.
class SignalQueue {
 public:
  // Puts sig into the queue; drops it and gives false when the queue is full.
  bool Offer(int sig);

  // Blocks until a signal is in the queue, takes it out and gives it.
  int Wait();

 private:
  Mutex mu_;
  CondVar ready_;
  std::optional<int> signal_ GUARDED_BY(mu_);
};

std::shared_ptr<SignalQueue> NewSignalQueue();

// REQUIRES: called once, first thing in main, while the process has one thread.
void InstallStopSignalWatcher();

// Ends the watcher thread and joins it. Stop signals that come afterwards stay blocked and
// pending: they no longer end the process nor reach a queue. Call once, from the main thread,
// as the last step before main returns. Does nothing without InstallStopSignalWatcher().
void EndStopSignalWatcher();

// From now on every SIGINT and SIGTERM is offered to queue (later ones are dropped while it is
// full). REQUIRES: InstallStopSignalWatcher() was called.
void RegisterStopSignals(std::shared_ptr<SignalQueue> queue);

}  // namespace trevolo
