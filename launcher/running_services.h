// A counter of running service tasks that one thread can wait on.
#pragma once

#include <condition_variable>
#include <mutex>

namespace kelto {

// Thread-safe: every method may be called from any thread at once.
class RunningServices {
 public:
  // One more service task; called before that task starts.
  void Add();
  // One service task has ended; called as that task's very last step. Wakes a
  // waiter when the count reaches zero. REQUIRES: a matching Add.
  void Done();
  // Blocks while the count is above zero; returns at once when it is zero.
  void WaitZero();
  // Whether the count is zero now, without waiting: for the stop, whose
  // thread must go on taking signals while it waits for the services.
  bool IsZero();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

}  // namespace kelto
