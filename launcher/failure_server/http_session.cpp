#include "launcher/failure_server/http_session.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "launcher/failure_server/deadline_watch.h"
#include "launcher/failure_server/http_date.h"
#include "launcher/failure_server/idle_connections.h"
#include "launcher/failure_server/request_framing.h"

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
      not_found(404, "404 page not found\n"),
      not_implemented(501, "501 Not Implemented") {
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

// Parses one request's header for what its answer depends on: the route of
// its target, HEAD or not, the version, Expect: 100-continue, and how its
// body is framed. No header is stored, so a request costs no allocation
// beyond a redirect's location (and a Transfer-Encoding's codings). The
// body is not parsed here: the session reads and drops it.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(const Router& router) : router_(router) {
    // The body limit is the session's to apply, after the framing is judged.
    body_limit(boost::none);
  }

  const Route& route() const { return route_; }
  bool head_request() const { return head_request_; }
  int version() const { return version_; }
  bool expects_continue() const { return expects_continue_; }
  // REQUIRES: the header has been parsed.
  TransferCodingVerdict framing() const { return framing_; }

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
    } else if (name == http::field::transfer_encoding) {
      if (transfer_encoding_fields_++ > 0) transfer_codings_ += ", ";
      transfer_codings_.append(value.data(), value.size());
    } else if (name == http::field::content_length) {
      has_content_length_ = true;
    }
  }
  void on_header_impl(error_code& ec) override {
    framing_ = JudgeTransferCoding(transfer_codings_, transfer_encoding_fields_);
    if (framing_ == TransferCodingVerdict::kNone) return;
    // Both a length and codings, or codings in HTTP/1.0, which has none: an
    // intermediary may have framed the body either way. The parser's own
    // view must agree that the body is chunked, too.
    if (has_content_length_ || version_ < 11 ||
        (framing_ == TransferCodingVerdict::kChunked && !chunked())) {
      framing_ = TransferCodingVerdict::kBad;
    }
    if (framing_ != TransferCodingVerdict::kChunked) ec = http::error::bad_transfer_encoding;
  }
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
  bool has_content_length_ = false;
  size_t transfer_encoding_fields_ = 0;
  std::string transfer_codings_;
  TransferCodingVerdict framing_ = TransferCodingVerdict::kNone;
};

// The client's socket and a watchdog that closes it once its deadline has
// passed. Moving the deadline later costs nothing on the answer path: the
// watchdog wakes at the old time, finds the new one, and sleeps again; only
// an earlier deadline re-arms it.
//
// REQUIRES: used from the one thread that runs the socket's io_context (the
// loop's DeadlineWatch and IdleConnections call it there too), so nothing
// here is locked.
class Connection final : public DeadlineWatch::Client, public IdleConnections::Member {
 public:
  explicit Connection(tcp::socket socket)
      : socket_(std::move(socket)),
        watch_(asio::use_service<DeadlineWatch>(LoopOf(socket_))),
        idle_(asio::use_service<IdleConnections>(LoopOf(socket_))) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  tcp::socket& socket() { return socket_; }

  void SetDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    if (!armed_ || deadline < armed_at_) Arm(deadline);
  }

  // Between requests, with nothing of the next one read: the server may
  // close the connection to admit another at its connection limit.
  void SetIdle(Clock::time_point since) { idle_.Add(this, since); }
  void SetBusy() { idle_.Remove(this); }

  // Closes the socket and lets the watchdog and the idle list go.
  void Close() {
    closed_ = true;
    idle_.Remove(this);
    Disarm();
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  static asio::io_context& LoopOf(tcp::socket& socket) {
    return static_cast<asio::io_context&>(socket.get_executor().context());
  }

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
    Close();
  }

  bool CloseIfIdle() override {
    if (closed_) return false;
    int pending = 0;
    if (::ioctl(socket_.native_handle(), FIONREAD, &pending) == 0 && pending > 0) return false;
    // The pending read fails and the session ends, as at its idle timeout.
    Close();
    return true;
  }

  tcp::socket socket_;
  DeadlineWatch& watch_;
  IdleConnections& idle_;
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
  kNotImplemented,   // 501, then close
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

std::string_view Buffered(const beast::flat_buffer& buffer) {
  return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
}

// Empty lines before a request line are skipped, as clients that end a body
// with an extra line end expect. True when a request has begun: a byte that
// is neither an empty line nor the CR that may begin one.
bool SkipEmptyLines(beast::flat_buffer& buffer) {
  for (;;) {
    std::string_view data = Buffered(buffer);
    if (data.size() >= 2 && data[0] == '\r' && data[1] == '\n') {
      buffer.consume(2);
      continue;
    }
    return !data.empty() && !(data.size() == 1 && data[0] == '\r');
  }
}

// A request line of a later minor version of HTTP/1 ("HTTP/1.2") is served
// as HTTP/1.1, whose meaning every such version keeps. Rewrites the digit in
// place once the request line is whole; true once it is.
bool ServeMinorVersionsAsHttp11(beast::flat_buffer& buffer) {
  auto data = static_cast<char*>(buffer.data().data());
  std::string_view line(data, buffer.size());
  size_t end = line.find("\r\n");
  if (end == std::string_view::npos) return false;
  constexpr std::string_view kMajor = " HTTP/1.";
  if (end > kMajor.size() && line.substr(end - kMajor.size() - 1, kMajor.size()) == kMajor) {
    char& minor = data[end - 1];
    if (minor >= '2' && minor <= '9') minor = '1';
  }
  return true;
}

asio::awaitable<void> ServeRequests(Connection& conn, const SessionContext& context) {
  const ServerLimits& limits = context.limits;
  // Never more than one header and one read in the buffer: the header limit
  // ends a request line or header before, and the body reader bounds its
  // lines.
  const size_t max_buffered = limits.header_limit + kReadSize;
  beast::flat_buffer buffer;
  DateLine date;
  std::string redirect_head;
  bool first_request = true;
  // When the last answer was written, while no byte of the next request has
  // come.
  std::optional<Clock::time_point> idle_since;

  for (;;) {
    // Between requests. Only here are empty lines skipped: inside a request
    // a CR LF is part of it, whichever read it came in.
    while (!SkipEmptyLines(buffer)) {
      bool idle = idle_since && buffer.size() == 0;
      if (idle) conn.SetIdle(*idle_since);
      bool more = co_await ReadMore(conn, buffer);
      if (idle) conn.SetBusy();
      if (!more) co_return;
    }
    idle_since.reset();

    RequestParser parser(context.router);
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    Outcome outcome = Outcome::kAnswer;

    // The header. The first request's clock runs from the accept; a later
    // one's from its first byte, when the header does not come whole.
    bool header_clock = first_request;
    bool request_line = false;
    for (;;) {
      if (!request_line) request_line = ServeMinorVersionsAsHttp11(buffer);
      error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec != http::error::need_more) {
        if (ec == http::error::header_limit) {
          outcome = Outcome::kHeaderTooLarge;
        } else if (parser.is_header_done() &&
                   parser.framing() == TransferCodingVerdict::kNotImplemented) {
          outcome = Outcome::kNotImplemented;
        } else if (ec) {
          outcome = Outcome::kBadRequest;
        }
        break;
      }
      if (!header_clock) {
        header_clock = true;
        conn.SetDeadline(Clock::now() + limits.header_timeout);
      }
      if (buffer.size() >= max_buffered) {
        outcome = Outcome::kHeaderTooLarge;
        break;
      }
      // A request cut off by the close of its connection gets no answer.
      if (!co_await ReadMore(conn, buffer)) co_return;
    }

    // The body, read and dropped. A client that waits for "100 Continue"
    // gets the answer instead, since the body would not change it; so does
    // one whose declared length is over the limit.
    if (outcome == Outcome::kAnswer && !parser.is_done()) {
      bool chunked = parser.framing() == TransferCodingVerdict::kChunked;
      uint64_t length = chunked ? 0 : parser.content_length().value_or(0);
      if (parser.expects_continue() || (!chunked && length > limits.body_limit)) {
        outcome = Outcome::kAnswerThenClose;
      } else {
        ChunkedBodyReader chunks(limits.body_limit, limits.header_limit);
        bool body_clock = false;
        for (;;) {
          if (chunked) {
            size_t used = 0;
            auto status = chunks.Read(Buffered(buffer), &used);
            buffer.consume(used);
            if (status == ChunkedBodyReader::Status::kDone) break;
            if (status == ChunkedBodyReader::Status::kBad) {
              outcome = Outcome::kBadRequest;
              break;
            }
            if (status == ChunkedBodyReader::Status::kTooLarge) {
              outcome = Outcome::kAnswerThenClose;
              break;
            }
          } else {
            size_t used = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
            buffer.consume(used);
            length -= used;
            if (length == 0) break;
          }
          if (!body_clock) {
            body_clock = true;
            conn.SetDeadline(Clock::now() + limits.body_timeout);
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
      case Outcome::kNotImplemented:
        buffers = context.not_implemented.Buffers(date, connection, head);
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
    Clock::time_point now = Clock::now();
    idle_since = now;
    conn.SetDeadline(now + limits.idle_timeout);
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
