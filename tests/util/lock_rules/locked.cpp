// Compiled, not run: every guarded member is touched under its lock, so the clang builds accept
// it. Its twin unlocked.cpp must fail to compile.
#include "util/mutex.h"

namespace {

class Counter {
 public:
  void Add() EXCLUDES(mu_) {
    trevolo::MutexLock lock(mu_);
    AddLocked();
    ready_.SignalAll();
  }
  int WaitForOne() EXCLUDES(mu_) {
    trevolo::MutexLock lock(mu_);
    while (count_ == 0) ready_.Wait(mu_);
    return count_;
  }

 private:
  void AddLocked() REQUIRES(mu_) { ++count_; }

  trevolo::Mutex mu_;
  trevolo::CondVar ready_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int UseCounter() {
  Counter c;
  c.Add();
  return c.WaitForOne();
}
