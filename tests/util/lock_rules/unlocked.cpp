// Compiled, not run: the clang builds must refuse this file, since each function touches a
// guarded member or calls a function that needs the lock without holding it.
#include "util/mutex.h"

namespace {

class Counter {
 public:
  void Add() { ++count_; }             // no lock: refused
  void AddTwice() { AddLocked(); }     // calls for a lock it does not hold: refused
  int Peek() const { return count_; }  // no lock: refused

 private:
  void AddLocked() REQUIRES(mu_) { ++count_; }

  mutable trevolo::Mutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int UseCounter() {
  Counter c;
  c.Add();
  c.AddTwice();
  return c.Peek();
}
