// Load on an HTTP server from many client connections at once, all driven by
// one thread through epoll (a thread per connection would not do for ten
// thousand). Sockets are made with socket(2) on the calling thread: call from
// inside LauncherSandbox::InNetns, on that same thread, to reach a sandbox's
// server.
//
// Answers are read by their Content-Length, which every answer of the failure
// page server carries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::testing {

using LoadClock = std::chrono::steady_clock;

// Raises this process's soft open-file limit to its hard limit; returns the
// soft limit then in force.
uint64_t RaiseOpenFileLimitToHard();

// Sets the soft open-file limit to `soft` (not above the hard limit).
void SetOpenFileSoftLimit(uint64_t soft);

// One request on a fresh connection to 127.0.0.1:`port`, with "Connection:
// close", read until the server closes. Thread-compatible.
struct TimedAnswer {
  int status = 0;  // 0: no well-formed answer
  std::string body;
  std::chrono::nanoseconds latency{0};  // from before connect to the last byte
  std::string fault;                    // empty when an answer came
};
TimedAnswer TimedGet(uint16_t port, std::chrono::milliseconds timeout);

// What a round of requests on every open connection of a fleet came to.
struct RoundResult {
  size_t right = 0;       // answered with the expected status and body
  size_t wrong = 0;       // answered otherwise, or with bytes beyond the answer
  size_t closed = 0;      // closed by the server before its answer was whole
  size_t unanswered = 0;  // still waiting when the deadline passed
  std::string first_fault;
};

// What connections that send a request header slowly came to.
struct SlowResult {
  size_t closed_by_server = 0;  // the server ended the connection
  size_t header_completed = 0;  // every byte was sent and it was still open
  size_t still_open = 0;        // open when the deadline passed
  size_t answered_408 = 0;      // of those closed, how many got 408 first
  size_t other_answer = 0;      // of those closed, how many got other bytes
  // Seconds from the start of each connection's connect to its close, as the
  // client saw it: never less than the server's own clock from its accept.
  std::vector<double> seconds_to_close;
  LoadClock::time_point first_close = LoadClock::time_point::max();
  LoadClock::time_point last_close = LoadClock::time_point::min();
  std::string first_fault;
};

// Client connections to one server, held open together.
//
// Thread-compatible: one thread at a time (the sockets stay in the namespace
// they were made in, whichever thread uses them).
class ConnectionFleet {
 public:
  ConnectionFleet();
  ~ConnectionFleet();  // closes every connection
  ConnectionFleet(const ConnectionFleet&) = delete;
  ConnectionFleet& operator=(const ConnectionFleet&) = delete;

  // Opens `count` more connections to 127.0.0.1:`port`, at most `in_flight`
  // connecting at a time so that the server's accept queues do not overflow.
  // Returns how many connected by `deadline`; the first failure, if any, is
  // in `fault`.
  size_t Open(uint16_t port, size_t count, LoadClock::time_point deadline, size_t in_flight,
              std::string* fault);

  // On every connection still open: sends `request` and reads one answer,
  // expected to have `status` and `body` (the body is not expected for a
  // HEAD request: pass `head`). Connections that fail stay in the fleet,
  // marked closed.
  RoundResult Round(std::string_view request, int status, std::string_view body, bool head,
                    LoadClock::time_point deadline);

  // Connections that the server has not closed and on which nothing waits to
  // be read; looks without waiting.
  size_t StillOpen();

  // Sends `header` one byte every `interval` on every open connection, the
  // first byte at once, until the server closes each or `deadline` passes.
  // What the server sends before closing is read and classified.
  SlowResult SendSlowly(std::string_view header, std::chrono::milliseconds interval,
                        LoadClock::time_point deadline);

  // Closes every connection (the client's end first).
  void CloseAll();

  size_t size() const { return connections_.size(); }

 private:
  struct Connection {
    int fd = -1;
    bool connecting = false;
    bool open = false;  // connected and not closed by the server
    LoadClock::time_point connect_started{};
    std::string received;
    size_t sent = 0;  // of the current request or header
  };

  int epoll_fd_ = -1;
  std::vector<Connection> connections_;
};

}  // namespace kelto::testing
