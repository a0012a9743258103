/*
 * Keeps a count under one mutex; WaitZero sleeps until Done brings it to zero.
 */
#include "launcher/running_services.h"

namespace kelto {

void RunningServices::Add() {
  std::lock_guard lock(mu_);
  ++count_;
}

void RunningServices::Done() {
  std::lock_guard lock(mu_);
  // At zero an extra call stops here, so the count never goes negative.
  if (count_ > 0 && --count_ == 0) zero_.notify_all();
}

void RunningServices::WaitZero() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

bool RunningServices::IsZero() {
  std::lock_guard lock(mu_);
  return count_ == 0;
}

}  // namespace kelto
