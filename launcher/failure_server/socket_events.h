// The readiness of one event loop's own sockets (its listeners and
// connections), kept in an epoll set of its own that the loop's reactor
// watches as one descriptor.
//
// The sockets are the server's plain descriptors, not Asio sockets: a
// connection is accepted non-blocking, joins the set with one system call,
// and leaves it by being closed, where an Asio socket costs a call to make
// it non-blocking and one to take it out of the reactor before the close
// (Asio cannot tell that an assigned descriptor has no duplicate). Each loop
// wake-up hands out every ready socket at once.
//
// Sockets are watched edge-triggered, for input and hang-up, and for output
// when asked: a handler is told when one of them has become ready since it
// was last told, and must take what is ready (read until a read comes back
// short or fails with EAGAIN, write until done or EAGAIN) or remember to
// come back to it itself. A short read does not show that the peer's end of
// the stream has been read with it: the events say so (EPOLLRDHUP), and then
// the handler reads on until a read returns 0. It may close its own socket
// (which leaves the set) and destroy itself when told, but not another
// watched socket's handler.
//
// One per io_context, as an Asio service: made by the first
// boost::asio::use_service<SocketEvents>(loop), destroyed with the loop.
// Handlers are called on the loop's thread, inside its run(). REQUIRES:
// every call is made on that thread (or before the loop runs).
#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <optional>

namespace kelto {

class SocketEvents : public boost::asio::execution_context::service {
 public:
  // What is told of a watched socket.
  class Handler {
   public:
    // Input, output or hang-up has become ready on the socket; `events`:
    // what is ready (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP, EPOLLERR).
    // Must not throw.
    virtual void OnSocketReady(uint32_t events) = 0;

   protected:
    ~Handler() = default;
  };

  static boost::asio::execution_context::id id;

  explicit SocketEvents(boost::asio::io_context& loop);
  ~SocketEvents() override;

  // Watches `fd` until it is closed (or Forget), for output too when
  // `output`. An error is the system's errno (ENOMEM, ENOSPC: too many
  // watched; EMFILE: the set's own descriptor could not be made), 0 on
  // success.
  int Watch(int fd, Handler* handler, bool output);
  // Watches the watched `fd` for output too, or no longer.
  int Change(int fd, Handler* handler, bool output);
  // Stops watching `fd`, which stays open.
  void Forget(int fd);

 private:
  void shutdown() override;
  void Wait();
  void Dispatch();

  int epoll_fd_ = -1;
  // epoll_fd_ in the loop's reactor; empty when the set could not be made.
  std::optional<boost::asio::posix::stream_descriptor> set_;
  bool waiting_ = false;
  bool shut_down_ = false;
};

}  // namespace kelto
