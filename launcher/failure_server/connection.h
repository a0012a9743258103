// One client connection of the page server, driven by its socket's
// readiness: connection_reading.cpp frames its requests (bodies dropped),
// connection_writing.cpp answers them, connection.cpp drives both.
//
// A later deadline costs no call: the loop tells the connection at the old
// time, and it waits again; only an earlier one is set anew.
//
// Ends (closes its socket, destroys itself, then tells the server) when the
// client closes, a read or write fails, a deadline passes, the server closes
// it as idle, or after its last answer. Used on its loop's thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "fsops/unique_fd.h"
#include "launcher/failure_server/answer_batch.h"
#include "launcher/failure_server/event_loop.h"
#include "launcher/failure_server/request_reading.h"
#include "launcher/failure_server/session_loop.h"

namespace kelto::session {

using Clock = std::chrono::steady_clock;

// How a request that has been read is answered.
enum class Outcome {
  kAnswer,           // its route's answer; the connection may stay open
  kAnswerThenClose,  // its route's answer, then close: the body was not read
  kBadRequest,       // 400, then close
  kHeaderTooLarge,   // 431, then close
  kNotImplemented,   // 501, then close
};

// Where a connection's reading of requests stands: one phase at a time.
struct Between {};            // before the first byte of a request
struct InHeader {             // in a request's header, read by the connection's parser
  bool clock;                 // its own deadline is set (the first one's runs from the accept)
  bool request_line = false;  // the request line is whole
  size_t read = 0;            // of the header, what the parser has taken
};
struct InBody {        // in a request's body, read by the parser and dropped
  bool clock = false;  // its own deadline is set
};
struct Lingering {  // after the last answer, dropping what still comes
  uint64_t drained = 0;
};
using Phase = std::variant<Between, InHeader, InBody, Lingering>;

// How a step left the connection.
enum class Step {
  kGoOn,   // it may read on
  kWait,   // it waits until its socket takes more of its answers
  kEnded,  // it is gone
};

// What the answer to a request depends on.
struct Request {
  const Route& route;
  bool head;
  bool keep_alive;  // as the client asks
  int version;
};

class Connection final : public EventLoop::Handler,
                         public EventLoop::Timed,
                         public IdleConnections::Member {
 public:
  // `load`, when given, has counted this connection in already.
  Connection(SessionLoop& loop, fsops::UniqueFd fd, std::atomic<size_t>* load)
      : loop_(loop),
        context_(*loop.context),
        socket_(std::move(fd)),
        fd_(socket_.get()),
        load_(load) {}
  // Leaves the lists and counts itself out of `load`; the server is not told.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The first request's clock runs from the accept.
  void Start();

  void OnSocketReady(uint32_t) override { Run(); }

  // The loop's list of its connections.
  Connection* prev = nullptr;
  Connection* next = nullptr;

 private:
  enum class Then { kNext, kClose, kLinger };
  struct Armed {
    EventLoop::Deadline entry;
    Clock::time_point at;
  };

  // connection.cpp
  void Run();
  // Reads and serves until the socket has nothing more now, or the
  // connection waits to write or has ended.
  void Serve();
  // Between requests, with nothing of the next one read, the server may
  // close the connection to make room for another.
  void WaitForInput();
  // False when the socket could not join the loop's set: it has ended.
  bool Watched(EventLoop::Interest interest);
  void SetDeadline(Clock::time_point deadline);
  void Arm(Clock::time_point at);
  void Disarm();
  void OnDeadline() override;
  bool NextRequestBegun() override;
  void Close() override { End(); }
  void End();

  // connection_reading.cpp
  // Parses and answers what `in` holds (the kept input when `own`, else
  // the loop's buffer), writes the answers, and keeps what is left.
  Step Feed(Input in, bool own);
  // Parses and gathers answers until it needs more input or the connection
  // lingers (kGoOn), the answers wait to be written (kWait), or it has
  // ended. A phase's step is empty when Parse goes on with the next phase.
  Step Parse(Input& in);
  std::optional<Step> ParseBetween(Input& in);
  std::optional<Step> ParseHeader(Input& in, InHeader& header);
  std::optional<Step> ParseBody(Input& in, InBody& body);
  // False when the body is not read at all: a client that waits for "100
  // Continue", or declares a length over the limit, gets the answer at once
  // (the body would not change it).
  bool BeginBody();

  // connection_writing.cpp
  Step AnswerParsed(Input& in, Outcome outcome);
  // Adds the answer to the batch; writes the batch when this answer ends the
  // connection, holds a redirect's head, or fills it. `in`: what follows.
  Step Answer(Input& in, const Request& request, Outcome outcome);
  // True for a redirect.
  bool AddAnswer(const Input& in, const Request& request, Outcome outcome,
                 ConnectionHeader connection);
  // Writes the batch with one call. What the system does not take is
  // written as it takes more (kWait), and until then nothing is read: the
  // answers after the one the write stopped in are dropped and their
  // requests put back in front of `in`. So a pipelining client that does
  // not read costs no more than the rest of one answer.
  Step Flush(Input& in);
  Step WritePending();
  Step AfterAnswers();
  void Drain(Lingering& linger);

  SessionLoop& loop_;
  const SessionContext& context_;
  const fsops::UniqueFd socket_;
  const int fd_;
  std::atomic<size_t>* const load_;
  Phase phase_;
  // While this holds bytes, answers wait to be written and input waits
  // unread; then_ says what follows them.
  PendingAnswer out_;
  Then then_ = Then::kNext;
  std::optional<EventLoop::Interest> watched_;  // in the loop's set, for this
  bool first_request_ = true;
  bool nodelay_due_ = false;  // TCP_NODELAY is set once these answers are out
  KeptInput in_;
  std::optional<RequestParser> parser_;  // in a header or a body
  std::string redirect_head_;
  // Set while no byte of the next request has come.
  std::optional<Clock::time_point> idle_since_;
  std::optional<Armed> armed_;
  Clock::time_point deadline_{};
};

}  // namespace kelto::session
