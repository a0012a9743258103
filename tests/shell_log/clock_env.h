// An Env whose two clocks stand still until the test moves them, and which
// is otherwise `Base`: the real system by default, or one of the tests' own
// envs (ClockEnv<WatchedEnv> to set the time and wait for housekeeping).
// Thread-safe, since the housekeeping thread reads the wall clock too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "launcher/shell_log/env.h"

namespace kelto::testing {

template <typename Base = shell_log::Env>
class ClockEnv : public Base {
 public:
  // The wall clock shows `wall_ms` milliseconds since the epoch.
  explicit ClockEnv(int64_t wall_ms) : wall_ms_(wall_ms) {}

  std::chrono::system_clock::time_point WallNow() override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms_.load()));
  }
  std::chrono::steady_clock::time_point SteadyNow() override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms_.load()));
  }

  // Sets the wall clock, forward or back (a clock stepped by NTP).
  void SetWall(int64_t ms) { wall_ms_.store(ms); }
  void AdvanceWall(int64_t ms) { wall_ms_.fetch_add(ms); }
  // The monotonic clock only goes forward.
  void AdvanceSteady(int64_t ms) { steady_ms_.fetch_add(ms); }

 private:
  std::atomic<int64_t> wall_ms_;
  std::atomic<int64_t> steady_ms_{1'000'000};
};

}  // namespace kelto::testing
