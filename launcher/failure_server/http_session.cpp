#include "launcher/failure_server/http_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <memory>
#include <string>
#include <utility>

#include "launcher/failure_server/deadline_watch.h"
#include "launcher/failure_server/http_date.h"

namespace kelto {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

SessionContext::SessionContext(const Router& router_in, const ServerLimits& limits_in)
    : router(router_in),
      limits(limits_in),
      bad_request(400, "400 Bad Request"),
      header_too_large(431, "431 Request Header Fields Too Large"),
      not_found(404, "404 page not found\n") {
  // A handler does not depend on its request, so one rendering serves all.
  for (const Router::Entry& entry : router.handlers()) {
    ResponseWriter writer;
    HttpRequest request{"GET", entry.pattern, entry.pattern};
    entry.handler(writer, request);
    answers.emplace_back(writer.status(), writer.body());
  }
}

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Bytes asked for by one read.
constexpr size_t kReadSize = 8192;

// Parses one request for what its answer depends on: the route of its
// target, HEAD or not, the version, and Expect: 100-continue. The body is
// counted against the body limit by the base class and dropped; no header
// is stored, so a request costs no allocation beyond a redirect's location.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(const Router& router) : router_(router) {}

  const Route& route() const { return route_; }
  bool head_request() const { return head_request_; }
  int version() const { return version_; }
  bool expects_continue() const { return expects_continue_; }

 private:
  void on_request_impl(http::verb method, beast::string_view method_text, beast::string_view target,
                       int version, error_code&) override {
    head_request_ = method == http::verb::head;
    version_ = version;
    route_ = router_.Match(method_text, target);
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, beast::string_view, beast::string_view value,
                     error_code&) override {
    if (name == http::field::expect && beast::iequals(value, "100-continue")) {
      expects_continue_ = true;
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  const Router& router_;
  Route route_;
  bool head_request_ = false;
  int version_ = 11;
  bool expects_continue_ = false;
};

// The client's socket and a watchdog that closes it once its deadline has
// passed. Moving the deadline later costs nothing on the answer path: the
// watchdog wakes at the old time, finds the new one, and sleeps again; only
// an earlier deadline re-arms it.
//
// REQUIRES: used from the one thread that runs the socket's io_context (the
// loop's DeadlineWatch calls OnDeadline there too), so nothing here is
// locked.
class Connection final : public DeadlineWatch::Client {
 public:
  explicit Connection(tcp::socket socket)
      : socket_(std::move(socket)),
        watch_(asio::use_service<DeadlineWatch>(
            static_cast<asio::io_context&>(socket_.get_executor().context()))) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  tcp::socket& socket() { return socket_; }

  void SetDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    if (!armed_ || deadline < armed_at_) Arm(deadline);
  }

  // Closes the socket and lets the watchdog go.
  void Close() {
    closed_ = true;
    Disarm();
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  void Arm(Clock::time_point at) {
    Disarm();
    token_ = watch_.Add(at, this);
    armed_ = true;
    armed_at_ = at;
  }

  void Disarm() {
    if (armed_) watch_.Remove(token_);
    armed_ = false;
  }

  void OnDeadline() override {
    armed_ = false;  // the watch has let go of the entry
    if (closed_) return;
    if (Clock::now() < deadline_) {
      Arm(deadline_);
      return;
    }
    // The session's pending read or write fails and the session ends.
    error_code ignored;
    socket_.close(ignored);
    closed_ = true;
  }

  tcp::socket socket_;
  DeadlineWatch& watch_;
  DeadlineWatch::Token token_{};
  Clock::time_point deadline_{};
  Clock::time_point armed_at_{};
  bool armed_ = false;
  bool closed_ = false;
};

// How a request that has been read is answered.
enum class Outcome {
  kAnswer,           // its route's answer; the connection may stay open
  kAnswerThenClose,  // its route's answer, then close: the body was not read
  kBadRequest,       // 400, then close
  kHeaderTooLarge,   // 431, then close
};

// After the last answer: stop sending, and read and drop what the client
// still sends until it closes, for a bounded time and amount.
asio::awaitable<void> Linger(Connection& conn, beast::flat_buffer& buffer,
                             const ServerLimits& limits) {
  error_code ec;
  conn.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  conn.SetDeadline(Clock::now() + limits.linger_timeout);
  uint64_t drained = 0;
  while (drained < limits.body_limit) {
    buffer.clear();
    auto [read_ec, n] = co_await conn.socket().async_read_some(buffer.prepare(kReadSize), kAwait);
    if (read_ec) break;
    drained += n;
  }
}

// Reads more of the request into `buffer`; false when the connection is
// done (closed by the client or the watchdog, or failed).
asio::awaitable<bool> ReadMore(Connection& conn, beast::flat_buffer& buffer) {
  auto [ec, n] = co_await conn.socket().async_read_some(buffer.prepare(kReadSize), kAwait);
  buffer.commit(n);
  co_return !ec;
}

// Empty lines before a request line are skipped, as clients that end a body
// with an extra line end expect.
void SkipEmptyLines(beast::flat_buffer& buffer) {
  for (;;) {
    auto data = static_cast<const char*>(buffer.data().data());
    if (buffer.size() >= 2 && data[0] == '\r' && data[1] == '\n') {
      buffer.consume(2);
    } else {
      return;
    }
  }
}

asio::awaitable<void> ServeRequests(Connection& conn, const SessionContext& context) {
  const ServerLimits& limits = context.limits;
  // Never more than one header and one read in the buffer: the header limit
  // ends a request line or header before, and so does the check below for
  // a chunk-size line without end.
  const size_t max_buffered = limits.header_limit + kReadSize;
  beast::flat_buffer buffer;
  DateLine date;
  std::string redirect_head;
  bool first_request = true;

  for (;;) {
    RequestParser parser(context.router);
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    Outcome outcome = Outcome::kAnswer;

    // The header. The first request's clock runs from the accept; a later
    // one's from its first byte, when the header does not come whole.
    bool header_clock = first_request;
    for (;;) {
      SkipEmptyLines(buffer);
      error_code ec;
      if (buffer.size() > 0) {
        buffer.consume(parser.put(buffer.data(), ec));
        if (ec != http::error::need_more) {
          if (ec == http::error::header_limit) {
            outcome = Outcome::kHeaderTooLarge;
          } else if (ec == http::error::body_limit) {
            outcome = Outcome::kAnswerThenClose;  // its Content-Length is over the limit
          } else if (ec) {
            outcome = Outcome::kBadRequest;
          }
          break;
        }
        if (!header_clock) {
          header_clock = true;
          conn.SetDeadline(Clock::now() + limits.header_timeout);
        }
      }
      if (buffer.size() >= max_buffered) {
        outcome = Outcome::kHeaderTooLarge;
        break;
      }
      // A request cut off by the close of its connection gets no answer.
      if (!co_await ReadMore(conn, buffer)) co_return;
    }

    // The body, read and dropped. A client that waits for "100 Continue"
    // gets the answer instead, since the body would not change it.
    if (outcome == Outcome::kAnswer && !parser.is_done()) {
      if (parser.expects_continue()) {
        outcome = Outcome::kAnswerThenClose;
      } else {
        parser.eager(true);
        bool body_clock = false;
        for (;;) {
          error_code ec;
          if (buffer.size() > 0) {
            buffer.consume(parser.put(buffer.data(), ec));
            if (parser.is_done()) break;
            if (ec == http::error::body_limit) {
              outcome = Outcome::kAnswerThenClose;
              break;
            }
            if (ec && ec != http::error::need_more) {
              outcome = Outcome::kBadRequest;
              break;
            }
          }
          if (!body_clock) {
            body_clock = true;
            conn.SetDeadline(Clock::now() + limits.body_timeout);
          }
          if (buffer.size() >= max_buffered) {
            outcome = Outcome::kBadRequest;
            break;
          }
          if (!co_await ReadMore(conn, buffer)) co_return;
        }
      }
    }

    const Route& route = parser.route();
    if ((outcome == Outcome::kAnswer || outcome == Outcome::kAnswerThenClose) &&
        route.kind == Route::kBadRequest) {
      outcome = Outcome::kBadRequest;
    }
    bool keep_alive = outcome == Outcome::kAnswer && parser.keep_alive();
    ConnectionHeader connection = !keep_alive              ? ConnectionHeader::kClose
                                  : parser.version() == 10 ? ConnectionHeader::kKeepAlive
                                                           : ConnectionHeader::kNone;
    bool head = parser.head_request();

    CurrentDateLine(&date);
    AnswerBuffers buffers;
    switch (outcome) {
      case Outcome::kBadRequest:
        buffers = context.bad_request.Buffers(date, connection, head);
        break;
      case Outcome::kHeaderTooLarge:
        buffers = context.header_too_large.Buffers(date, connection, head);
        break;
      case Outcome::kAnswer:
      case Outcome::kAnswerThenClose:
        if (route.kind == Route::kHandler) {
          buffers = context.answers[route.handler].Buffers(date, connection, head);
        } else if (route.kind == Route::kRedirect) {
          redirect_head = AnswerHead(301, {}, route.location, 0);
          buffers = ComposeAnswer(redirect_head, date, connection, {}, head);
        } else {
          buffers = context.not_found.Buffers(date, connection, head);
        }
        break;
    }

    conn.SetDeadline(Clock::now() + limits.write_timeout);
    auto [write_ec, written] = co_await asio::async_write(conn.socket(), buffers, kAwait);
    if (write_ec) co_return;
    if (!keep_alive) {
      // A client that asked for the close and sent nothing beyond its
      // request reads the answer and closes too; only one that may still be
      // sending (a body not read, pipelined bytes, a broken request) is
      // waited for.
      if (outcome != Outcome::kAnswer || buffer.size() > 0) co_await Linger(conn, buffer, limits);
      co_return;
    }
    if (first_request) {
      // Answers after the first may follow one another while the client has
      // not yet acknowledged the one before; without this the system would
      // hold each back for that acknowledgement. A connection closed after
      // one answer never needs it, and is spared the call.
      error_code ignored;
      conn.socket().set_option(tcp::no_delay(true), ignored);
    }
    first_request = false;
    conn.SetDeadline(Clock::now() + limits.idle_timeout);
  }
}

}  // namespace

asio::awaitable<void> ServeHttpConnection(tcp::socket socket, const SessionContext& context) {
  // Closed however the session ends (its destructor closes it), so that its
  // descriptor is given back when the server counts the connection as gone.
  Connection conn(std::move(socket));
  conn.SetDeadline(Clock::now() + context.limits.header_timeout);
  co_await ServeRequests(conn, context);
}

}  // namespace kelto
