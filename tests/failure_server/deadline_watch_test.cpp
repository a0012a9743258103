// The deadlines of one event loop: told in order once due, never when
// removed, no system call for a removal, and nothing left to wake the loop
// once the timer has found none pending. The loop's timer is read as the
// system shows it (timerfd_gettime).
#include "launcher/failure_server/deadline_watch.h"

#include <gtest/gtest.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/proc_stats.h"

namespace kelto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = DeadlineWatch::Clock;

// The timer descriptors the process holds.
std::set<int> TimerDescriptors() {
  auto timers = testing::DescriptorsLinkedTo(::getpid(), "anon_inode:[timerfd]");
  return timers ? std::set<int>(timers->begin(), timers->end()) : std::set<int>();
}

// The one timer descriptor that is new since `before`; -1 when there is
// not exactly one.
int NewTimer(const std::set<int>& before) {
  int found = -1;
  for (int fd : TimerDescriptors()) {
    if (before.count(fd) != 0) continue;
    if (found >= 0) return -1;
    found = fd;
  }
  return found;
}

// A loop with its watch, and the timer descriptor that the watch made.
struct WatchedLoop {
  const std::set<int> timers_before = TimerDescriptors();
  asio::io_context loop{1};
  DeadlineWatch& watch = asio::use_service<DeadlineWatch>(loop);
  const int timer = NewTimer(timers_before);
};

// How long until the timer `fd` wakes the loop; zero while it is disarmed
// (and once a one-shot setting has fired).
Clock::duration TimerLeft(int fd) {
  itimerspec now{};
  if (::timerfd_gettime(fd, &now) != 0) {
    ADD_FAILURE() << "timerfd_gettime: " << std::strerror(errno);
    return Clock::duration::max();
  }
  return std::chrono::seconds(now.it_value.tv_sec) + std::chrono::nanoseconds(now.it_value.tv_nsec);
}

// Notes when it is told, and optionally asks once more for later.
class Recorder final : public DeadlineWatch::Client {
 public:
  Recorder(DeadlineWatch& watch, int name, std::vector<int>* told)
      : watch_(watch), name_(name), told_(told) {}

  DeadlineWatch::Token Add(Clock::time_point at) {
    at_ = at;
    return watch_.Add(at, this);
  }
  void AgainAfter(Clock::duration later) { again_ = later; }
  int times() const { return times_; }
  bool late_or_on_time() const { return late_or_on_time_; }

 private:
  void OnDeadline() override {
    told_->push_back(name_);
    ++times_;
    late_or_on_time_ = late_or_on_time_ && Clock::now() >= at_;
    if (again_ > Clock::duration::zero()) {
      Clock::duration later = again_;
      again_ = Clock::duration::zero();
      Add(Clock::now() + later);
    }
  }

  DeadlineWatch& watch_;
  int name_;
  std::vector<int>* told_;
  Clock::time_point at_{};
  Clock::duration again_ = Clock::duration::zero();
  int times_ = 0;
  bool late_or_on_time_ = true;
};

TEST(DeadlineWatch, TellsDueDeadlinesInOrderOnceAndLeavesNothingPending) {
  WatchedLoop w;
  ASSERT_GE(w.timer, 0) << "no timer descriptor of the watch's own";
  std::vector<int> told;
  Recorder first(w.watch, 1, &told), second(w.watch, 2, &told), removed(w.watch, 3, &told),
      again(w.watch, 4, &told);
  const Clock::time_point now = Clock::now();
  second.Add(now + 60ms);
  first.Add(now + 20ms);
  DeadlineWatch::Token token = removed.Add(now + 40ms);
  again.Add(now + 30ms);
  again.AgainAfter(50ms);
  w.watch.Remove(token);
  // Set for the earliest (or, on a slow machine, fired already).
  EXPECT_LE(TimerLeft(w.timer), 20ms);

  // The loop runs until the last deadline has been told; the watch then
  // leaves nothing to wake it.
  SocketEvents& events = asio::use_service<SocketEvents>(w.loop);
  while (told.size() < 4) events.RunOnce(true);
  EXPECT_EQ(told, (std::vector<int>{1, 4, 2, 4}));
  EXPECT_EQ(removed.times(), 0);
  EXPECT_TRUE(first.late_or_on_time() && second.late_or_on_time() && again.late_or_on_time());
  EXPECT_EQ(TimerLeft(w.timer), Clock::duration::zero());
}

TEST(DeadlineWatch, RemovalsKeepTheTimerWhichThenFindsNoneDueAndIsLeftDisarmed) {
  WatchedLoop w;
  ASSERT_GE(w.timer, 0) << "no timer descriptor of the watch's own";
  std::vector<int> told;
  Recorder a(w.watch, 1, &told), b(w.watch, 2, &told), c(w.watch, 3, &told);
  // The timer is set for `at` when what is left of it lies within the few
  // minutes that this test could take before it looks.
  auto set_for = [&](Clock::duration at) {
    Clock::duration left = TimerLeft(w.timer);
    return left <= at && left > at - 10min;
  };
  const Clock::time_point now = Clock::now();
  DeadlineWatch::Token later = b.Add(now + 2h);
  EXPECT_TRUE(set_for(2h));
  DeadlineWatch::Token sooner = a.Add(now + 1h);
  EXPECT_TRUE(set_for(1h));
  // A later one leaves the timer as it is.
  DeadlineWatch::Token latest = c.Add(now + 3h);
  EXPECT_TRUE(set_for(1h));
  // So do removals, the last one's too: at most a wake-up that delivers
  // nothing.
  w.watch.Remove(sooner);
  EXPECT_TRUE(set_for(1h));
  w.watch.Remove(later);
  w.watch.Remove(latest);
  EXPECT_TRUE(set_for(1h));

  // A deadline soon, removed at once: the timer wakes the loop for it,
  // finds none due, and is left disarmed.
  Recorder d(w.watch, 4, &told);
  w.watch.Remove(d.Add(Clock::now() + 20ms));
  EXPECT_LE(TimerLeft(w.timer), 20ms);
  SocketEvents& events = asio::use_service<SocketEvents>(w.loop);
  const auto deadline = Clock::now() + 60s;
  while (TimerLeft(w.timer) != Clock::duration::zero() && Clock::now() < deadline) {
    events.RunOnce(true);
  }
  EXPECT_EQ(TimerLeft(w.timer), Clock::duration::zero());
  events.RunOnce(false);
  EXPECT_TRUE(told.empty());
}

// Clients that remove their deadlines as they are destroyed, when the loop
// destroys the handlers that own them unrun.
TEST(DeadlineWatch, ClientsMayRemoveTheirDeadlinesWhileTheLoopIsDestroyed) {
  std::vector<int> told;
  {
    asio::io_context loop(1);
    DeadlineWatch& watch = asio::use_service<DeadlineWatch>(loop);
    struct Owner {
      Owner(DeadlineWatch& watch, std::vector<int>* told) : recorder(watch, 1, told), watch(watch) {
        token = recorder.Add(Clock::now() + 1h);
      }
      ~Owner() { watch.Remove(token); }
      Recorder recorder;
      DeadlineWatch& watch;
      DeadlineWatch::Token token;
    };
    for (int i = 0; i < 3; ++i) {
      auto owner = std::make_shared<Owner>(watch, &told);
      asio::post(loop, [owner] {});
    }
  }
  EXPECT_TRUE(told.empty());
}

}  // namespace
}  // namespace kelto
