// The deadlines of one event loop's connections, on a timer of the loop's
// own. The timer is set only when a deadline comes that is earlier than
// the time it is set for, and never when one is removed: it may then wake
// the loop with nothing due, and is set anew for the earliest deadline
// left, or left disarmed when none is. So connections that come and go
// cost no system call of the timer's, and a loop with nothing to do wakes
// once more at most, no later than the longest timeout after its last
// connection came, then never.
//
// The timer is a timer descriptor in the loop's readiness set
// (socket_events.h); where the system gives none, the loop's alarm: the
// loop then sleeps no longer than until the earliest deadline.
//
// One per io_context, as an Asio service: made by the first
// boost::asio::use_service<DeadlineWatch>(loop), destroyed with the loop,
// after every handler of the loop.
//
// REQUIRES: Add and Remove are called only on the thread that runs the
// loop; OnDeadline is called there too.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <optional>

#include "fsops/unique_fd.h"
#include "launcher/failure_server/socket_events.h"

namespace kelto {

class DeadlineWatch : public boost::asio::execution_context::service,
                      private SocketEvents::Handler {
 public:
  using Clock = std::chrono::steady_clock;

  // What is told of its deadline.
  class Client {
   public:
    // The deadline has passed; the entry is gone already.
    virtual void OnDeadline() = 0;

   protected:
    ~Client() = default;
  };
  using Token = std::multimap<Clock::time_point, Client*>::iterator;

  static boost::asio::execution_context::id id;

  explicit DeadlineWatch(boost::asio::io_context& loop);

  // Calls `client`->OnDeadline() on the loop once `at` has passed, unless the
  // returned token is removed first.
  Token Add(Clock::time_point at, Client* client);
  // REQUIRES: `token` is from Add, and its deadline not yet delivered.
  // The timer keeps its time: if that is now early, it finds nothing due
  // when it fires, and is set anew then, or left disarmed.
  void Remove(Token token);

 private:
  void shutdown() override;
  // The timer has fired.
  void OnSocketReady(uint32_t events) override;
  // Sets the timer for `at`, or disarms it.
  void SetTimer(std::optional<Clock::time_point> at);

  SocketEvents& events_;
  std::multimap<Clock::time_point, Client*> deadlines_;
  std::optional<Clock::time_point> armed_at_;  // what the timer is set for
  bool shut_down_ = false;
  fsops::UniqueFd timer_fd_;  // none: the loop's alarm instead
};

}  // namespace kelto
