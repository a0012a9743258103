// One event loop of the page server: its deadlines told in order once due,
// never when removed, no system call for a removal, and nothing left to
// wake the loop once the timer has found none pending (the loop's timer is
// read as the system shows it, timerfd_gettime); and a connection ended by
// its deadline never told of input that the same wait found on its socket.
#include "launcher/failure_server/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/proc_stats.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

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

// A loop, and the timer descriptor that it made.
struct WatchedLoop {
  const std::set<int> timers_before = TimerDescriptors();
  EventLoop watch;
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
class Recorder final : public EventLoop::Timed {
 public:
  Recorder(EventLoop& watch, int name, std::vector<int>* told)
      : watch_(watch), name_(name), told_(told) {}

  EventLoop::Deadline Add(Clock::time_point at) {
    at_ = at;
    return watch_.AddDeadline(at, this);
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

  EventLoop& watch_;
  int name_;
  std::vector<int>* told_;
  Clock::time_point at_{};
  Clock::duration again_ = Clock::duration::zero();
  int times_ = 0;
  bool late_or_on_time_ = true;
};

TEST(EventLoop, TellsDueDeadlinesInOrderOnceAndLeavesNothingPending) {
  WatchedLoop w;
  ASSERT_GE(w.timer, 0) << "no timer descriptor of the watch's own";
  std::vector<int> told;
  Recorder first(w.watch, 1, &told), second(w.watch, 2, &told), removed(w.watch, 3, &told),
      again(w.watch, 4, &told);
  const Clock::time_point now = Clock::now();
  second.Add(now + 60ms);
  first.Add(now + 20ms);
  EventLoop::Deadline token = removed.Add(now + 40ms);
  again.Add(now + 30ms);
  again.AgainAfter(50ms);
  w.watch.RemoveDeadline(token);
  // Set for the earliest (or, on a slow machine, fired already).
  EXPECT_LE(TimerLeft(w.timer), 20ms);

  // The loop runs until the last deadline has been told; the watch then
  // leaves nothing to wake it.
  while (told.size() < 4) w.watch.RunOnce(true);
  EXPECT_EQ(told, (std::vector<int>{1, 4, 2, 4}));
  EXPECT_EQ(removed.times(), 0);
  EXPECT_TRUE(first.late_or_on_time() && second.late_or_on_time() && again.late_or_on_time());
  EXPECT_EQ(TimerLeft(w.timer), Clock::duration::zero());
}

TEST(EventLoop, RemovalsKeepTheTimerWhichThenFindsNoneDueAndIsLeftDisarmed) {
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
  EventLoop::Deadline later = b.Add(now + 2h);
  EXPECT_TRUE(set_for(2h));
  EventLoop::Deadline sooner = a.Add(now + 1h);
  EXPECT_TRUE(set_for(1h));
  // A later one leaves the timer as it is.
  EventLoop::Deadline latest = c.Add(now + 3h);
  EXPECT_TRUE(set_for(1h));
  // So do removals, the last one's too: at most a wake-up that delivers
  // nothing.
  w.watch.RemoveDeadline(sooner);
  EXPECT_TRUE(set_for(1h));
  w.watch.RemoveDeadline(later);
  w.watch.RemoveDeadline(latest);
  EXPECT_TRUE(set_for(1h));

  // A deadline soon, removed at once: the timer wakes the loop for it,
  // finds none due, and is left disarmed.
  Recorder d(w.watch, 4, &told);
  w.watch.RemoveDeadline(d.Add(Clock::now() + 20ms));
  EXPECT_LE(TimerLeft(w.timer), 20ms);
  const auto deadline = Clock::now() + 60s;
  while (TimerLeft(w.timer) != Clock::duration::zero() && Clock::now() < deadline) {
    w.watch.RunOnce(true);
  }
  EXPECT_EQ(TimerLeft(w.timer), Clock::duration::zero());
  w.watch.RunOnce(false);
  EXPECT_TRUE(told.empty());
}

// Clients that remove their deadlines as they are destroyed, when the loop
// destroys the work that owns them unrun.
TEST(EventLoop, ClientsMayRemoveTheirDeadlinesWhileTheLoopIsDestroyed) {
  std::vector<int> told;
  {
    EventLoop watch;
    struct Owner {
      Owner(EventLoop& watch, std::vector<int>* told) : recorder(watch, 1, told), watch(watch) {
        token = recorder.Add(Clock::now() + 1h);
      }
      ~Owner() { watch.RemoveDeadline(token); }
      Recorder recorder;
      EventLoop& watch;
      EventLoop::Deadline token;
    };
    for (int i = 0; i < 3; ++i) {
      auto owner = std::make_shared<Owner>(watch, &told);
      watch.Post([owner] {});
    }
  }
  EXPECT_TRUE(told.empty());
}

// A connection as the page server keeps one: its socket watched for input,
// and ended (its socket closed, it told never again) when its deadline
// passes.
class Connection final : public EventLoop::Handler, public EventLoop::Timed {
 public:
  Connection(EventLoop& events, int fd) : fd_(fd) {
    EXPECT_EQ(events.Watch(fd_, this, EventLoop::Interest::kInput), 0);
  }
  ~Connection() {
    if (!ended_) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void OnSocketReady(uint32_t) override {
    if (ended_) {
      ++told_after_end_;
      return;
    }
    char byte;
    (void)!::read(fd_, &byte, 1);
    ++reads_;
  }
  void OnDeadline() override {
    ended_ = true;
    ::close(fd_);
  }

  bool ended() const { return ended_; }
  int told_after_end() const { return told_after_end_; }

 private:
  const int fd_;
  bool ended_ = false;
  int reads_ = 0;
  int told_after_end_ = 0;
};

TEST(EventLoop, ConnectionEndedByItsDeadlineIsNotToldOfInputFoundInTheSameWait) {
  EventLoop events;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  Connection connection(events, pair[0]);
  events.AddDeadline(Clock::now() + 1ms, &connection);
  // The timer fires first, then the client's byte comes: one wait finds
  // both, the timer ahead of the socket.
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  events.RunOnce(false);
  EXPECT_TRUE(connection.ended());
  EXPECT_EQ(connection.told_after_end(), 0);
  ::close(pair[1]);
}

}  // namespace
}  // namespace kelto
