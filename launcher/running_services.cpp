#include "launcher/running_services.h"

namespace kelto {

void RunningServices::Add() {
  std::lock_guard lock(mu_);
  ++count_;
}

void RunningServices::Done() {
  std::lock_guard lock(mu_);
  if (count_ > 0 && --count_ == 0) zero_.notify_all();
}

void RunningServices::WaitZero() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

bool RunningServices::WaitZeroFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return zero_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

int RunningServices::Count() {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace kelto
