// The deadlines of one event loop's connections, on a timer of the loop's
// own that is disarmed whenever no deadline is pending, so that a loop with
// nothing to do never wakes.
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

#include "launcher/failure_server/serving/socket_events.h"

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
  ~DeadlineWatch() override;

  // Calls `client`->OnDeadline() on the loop once `at` has passed, unless the
  // returned token is removed first.
  Token Add(Clock::time_point at, Client* client);
  // REQUIRES: `token` is from Add, and its deadline not yet delivered.
  // The timer is disarmed when no deadline is left; otherwise it keeps its
  // time (and, if that is now early, is set anew when it fires).
  void Remove(Token token);

 private:
  void shutdown() override;
  // The timer has fired.
  void OnSocketReady(uint32_t events) override;
  void Rearm();

  SocketEvents& events_;
  std::multimap<Clock::time_point, Client*> deadlines_;
  std::optional<Clock::time_point> armed_at_;
  bool shut_down_ = false;
  int timer_fd_ = -1;  // -1: the loop's alarm instead
};

}  // namespace kelto
