// The deadlines of one event loop's connections, on a timer of the loop's
// own that is disarmed whenever no deadline is pending, so that a loop with
// nothing to do never wakes.
//
// Asio's own timers cannot promise that: once a loop has used one, its
// reactor re-arms the system timer every five minutes for as long as the loop
// lives (to notice changes of the wall clock, which steady deadlines do not
// need). Where the system gives no timer descriptor, this falls back to an
// Asio timer and its five-minute wake-ups.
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
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <optional>

namespace kelto {

class DeadlineWatch : public boost::asio::execution_context::service {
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

  // The time the loop's timer is set to wake; nullopt while it is disarmed.
  std::optional<Clock::time_point> ArmedAt() const { return armed_at_; }

 private:
  void shutdown() override;
  void Rearm();
  void Wait();
  void Deliver();

  std::multimap<Clock::time_point, Client*> deadlines_;
  std::optional<Clock::time_point> armed_at_;
  bool waiting_ = false;
  bool shut_down_ = false;
  // The timer: a timer descriptor of the system's, or the fallback.
  std::optional<boost::asio::posix::stream_descriptor> timer_fd_;
  std::optional<boost::asio::steady_timer> fallback_;
};

}  // namespace kelto
