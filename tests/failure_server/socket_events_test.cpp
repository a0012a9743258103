// One event loop's readiness set: a connection ended by its deadline is
// never told of input that the same wait found on its socket.
#include "launcher/failure_server/socket_events.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "launcher/failure_server/deadline_watch.h"

namespace kelto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = DeadlineWatch::Clock;

// A connection as the page server keeps one: its socket watched for input,
// and ended (its socket closed, it told never again) when its deadline
// passes.
class Connection final : public SocketEvents::Handler, public DeadlineWatch::Client {
 public:
  Connection(SocketEvents& events, int fd) : fd_(fd) {
    EXPECT_EQ(events.Watch(fd_, this, SocketEvents::Interest::kInput), 0);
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

TEST(SocketEvents, ConnectionEndedByItsDeadlineIsNotToldOfInputFoundInTheSameWait) {
  asio::io_context loop(1);
  SocketEvents& events = asio::use_service<SocketEvents>(loop);
  DeadlineWatch& watch = asio::use_service<DeadlineWatch>(loop);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  Connection connection(events, pair[0]);
  watch.Add(Clock::now() + 1ms, &connection);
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
