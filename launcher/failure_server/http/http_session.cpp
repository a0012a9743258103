#include "launcher/failure_server/http/http_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "launcher/failure_server/http/http_date.h"
#include "launcher/failure_server/http/plain_request.h"
#include "launcher/failure_server/http/request_framing.h"
#include "launcher/failure_server/serving/deadline_watch.h"
#include "launcher/failure_server/serving/idle_connections.h"
#include "launcher/failure_server/serving/socket_events.h"

namespace kelto {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The router is kept by reference, so it must outlive the context.
SessionContext::SessionContext(const Router& router_in, const ServerLimits& limits_in)
    : router(router_in),
      limits(limits_in),
      // The handler does not depend on its request, so one rendering serves
      // all.
      answer([&router_in] {
        ResponseWriter writer;
        router_in.handler()(writer, HttpRequest{"GET", "/", "/"});
        return CannedResponse(writer.status(), writer.body());
      }()),
      bad_request(400, "400 Bad Request"),
      header_too_large(431, "431 Request Header Fields Too Large"),
      not_implemented(501, "501 Not Implemented") {}

namespace {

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

// A run of input bytes being parsed; what is parsed is taken off its front.
struct Input {
  char* data;
  size_t size;

  void Consume(size_t n) {
    data += n;
    size -= n;
  }
  std::string_view view() const { return std::string_view(data, size); }
};

// Empty lines before a request line are skipped, as clients that end a body
// with an extra line end expect. True when a request has begun: a byte that
// is neither an empty line nor the CR that may begin one.
bool SkipEmptyLines(Input& in) {
  while (in.size >= 2 && in.data[0] == '\r' && in.data[1] == '\n') in.Consume(2);
  return in.size > 0 && !(in.size == 1 && in.data[0] == '\r');
}

// A request line of a later minor version of HTTP/1 ("HTTP/1.2") is served
// as HTTP/1.1, whose meaning every such version keeps. Rewrites the digit in
// place once the request line is whole; true once it is.
bool ServeMinorVersionsAsHttp11(Input& in) {
  std::string_view line = in.view();
  size_t end = line.find("\r\n");
  if (end == std::string_view::npos) return false;
  constexpr std::string_view kMajor = " HTTP/1.";
  if (end > kMajor.size() && line.substr(end - kMajor.size() - 1, kMajor.size()) == kMajor) {
    char& minor = in.data[end - 1];
    if (minor >= '2' && minor <= '9') minor = '1';
  }
  return true;
}

// The input a connection keeps between reads: the start of a request that a
// read cut off, or what was read but not yet parsed while an answer waited
// to be written. Holds no memory while empty, which it mostly is: a read
// that brings whole requests is parsed where it landed, in the loop's
// buffer.
class KeptInput {
 public:
  size_t size() const { return size_; }
  char* data() { return buffer_.get() + start_; }

  // Room for `more` bytes after the kept ones; Commit says how many came.
  char* Reserve(size_t more) {
    if (start_ + size_ + more > capacity_) {
      if (size_ + more <= capacity_) {
        std::memmove(buffer_.get(), data(), size_);
      } else {
        // Grows by half at least, so that a header that comes a byte at a
        // time is not copied anew for every byte.
        size_t capacity = std::max(size_ + more, capacity_ + capacity_ / 2);
        auto fresh = std::make_unique_for_overwrite<char[]>(capacity);
        if (size_ > 0) std::memcpy(fresh.get(), data(), size_);
        buffer_ = std::move(fresh);
        capacity_ = capacity;
      }
      start_ = 0;
    }
    return data() + size_;
  }
  void Commit(size_t n) { size_ += n; }

  void Consume(size_t n) {
    start_ += n;
    size_ -= n;
    if (size_ == 0) Clear();
  }

  void Assign(const char* bytes, size_t n) {
    Clear();
    std::memcpy(Reserve(n), bytes, n);
    size_ = n;
  }

  void Clear() {
    buffer_.reset();
    capacity_ = size_ = start_ = 0;
  }

 private:
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t size_ = 0;
};

// What is left of an answer that the system did not take whole: the rest of
// its head, copied (it is small, and the bytes it came from change: the
// loop's Date line), and the rest of its body, referenced where it lies for
// the loop's life (the page, a canned body), never copied.
struct PendingAnswer {
  std::string head;
  size_t head_written = 0;
  std::string_view body;

  bool empty() const { return head_written == head.size() && body.empty(); }
  void Clear() {
    std::string().swap(head);
    head_written = 0;
    body = {};
  }
};

// The answers to the requests of one read, gathered to be written with one
// system call. The bytes stay where they are (canned answers, the page, the
// loop's Date line, a connection's redirect head) until the write.
class AnswerBatch {
 public:
  bool empty() const { return answers_ == 0; }
  bool full() const { return answers_ == kBatchAnswers; }

  // An answer whose bytes are `buffers`, the last of them its body; `after`:
  // where the input after its request begins.
  void Add(const AnswerBuffers& buffers, const char* after) {
    Begin(after);
    for (const asio::const_buffer& buffer : buffers) {
      Append(std::string_view(static_cast<const char*>(buffer.data()), buffer.size()));
    }
    End(std::string_view(static_cast<const char*>(buffers.back().data()), buffers.back().size()));
  }
  // An answer of `head` and then `body` (which may follow `head` in one
  // buffer).
  void Add(std::string_view head, std::string_view body, const char* after) {
    Begin(after);
    Append(head);
    Append(body);
    End(body);
  }

  // Writes the batch; false when the connection has failed. When the system
  // did not take it all, *rest is what is left of the answer it stopped in,
  // and *resume where the input after that answer's request begins: the
  // answers after it are dropped, to be made again from their requests once
  // it is written. Else *resume is null. Empty afterwards.
  bool Write(int fd, PendingAnswer* rest, const char** resume) {
    *resume = nullptr;
    msghdr message{};
    message.msg_iov = iov_.data();
    message.msg_iovlen = count_;
    ssize_t n;
    do {
      n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      Clear();
      return false;
    }
    size_t written = n < 0 ? 0 : static_cast<size_t>(n);
    for (size_t a = 0; a < answers_; ++a) {
      const Entry& answer = entries_[a];
      if (written >= answer.size) {
        written -= answer.size;
        continue;
      }
      // The head's rest is copied; the body's is referenced.
      size_t left = answer.size - written;
      size_t head_left = left > answer.body.size() ? left - answer.body.size() : 0;
      rest->head.clear();
      rest->head_written = 0;
      for (size_t i = answer.first; i < answer.end && rest->head.size() < head_left; ++i) {
        const char* bytes = static_cast<const char*>(iov_[i].iov_base);
        size_t size = iov_[i].iov_len;
        size_t skip = std::min(written, size);
        written -= skip;
        rest->head.append(bytes + skip, std::min(size - skip, head_left - rest->head.size()));
      }
      rest->body = answer.body.substr(answer.body.size() - (left - head_left));
      *resume = answer.after;
      break;
    }
    Clear();
    return true;
  }

  void Clear() { count_ = answers_ = 0; }

 private:
  static constexpr size_t kBatchAnswers = 64;
  struct Entry {
    size_t first = 0;  // its buffers in iov_
    size_t end = 0;
    size_t size = 0;
    std::string_view body;
    const char* after = nullptr;
  };

  void Begin(const char* after) { entries_[answers_] = Entry{count_, count_, 0, {}, after}; }
  // Adds `bytes`, in the buffer before when they follow it there.
  void Append(std::string_view bytes) {
    if (bytes.empty()) return;
    Entry& answer = entries_[answers_];
    if (count_ > answer.first) {
      iovec& last = iov_[count_ - 1];
      if (static_cast<const char*>(last.iov_base) + last.iov_len == bytes.data()) {
        last.iov_len += bytes.size();
        answer.size += bytes.size();
        return;
      }
    }
    iov_[count_++] = iovec{const_cast<char*>(bytes.data()), bytes.size()};
    answer.size += bytes.size();
  }
  void End(std::string_view body) {
    Entry& answer = entries_[answers_++];
    answer.end = count_;
    answer.body = body;
  }

  std::array<iovec, kBatchAnswers * std::tuple_size_v<AnswerBuffers>> iov_;
  std::array<Entry, kBatchAnswers> entries_;
  size_t count_ = 0;
  size_t answers_ = 0;
};

class Connection;

// What the connections of one loop share: the loop's readiness set,
// deadlines and idle list, one buffer that reads land in, the batch of
// answers being gathered and the Date line they carry. Only one connection
// runs at a time, and it leaves the batch empty when it stops. Destroying
// the loop ends its connections.
//
// One per io_context, as an Asio service, made by the loop's first
// connection (after the services it uses, so that it is shut down before
// them).
class SessionLoop final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit SessionLoop(asio::io_context& loop)
      : asio::execution_context::service(loop),
        events(asio::use_service<SocketEvents>(loop)),
        watch(asio::use_service<DeadlineWatch>(loop)),
        idle(asio::use_service<IdleConnections>(loop)) {}
  ~SessionLoop() override { shutdown(); }

  // Room for one read.
  char* Scratch() {
    if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(kReadSize);
    return scratch_.get();
  }

  void Add(Connection* connection);
  void Remove(Connection* connection);

  // Begins a batch: the Date of the answers it gathers.
  void BeginBatch() {
    CurrentDateLine(&date);
    if (date == rendered_date_) return;
    rendered_date_ = date;
    for (std::string& text : rendered_) {
      if (text.empty()) continue;
      std::memcpy(text.data() + context->answer.head().size(), date.data(), date.size());
    }
  }

  // The handler's answer with the batch's Date: its head and its body. The
  // head is rendered once per loop for each Connection header, when first
  // asked for; a small page is rendered with it, so that the answer is
  // written from one buffer, a larger one is the context's own, shared.
  std::pair<std::string_view, std::string_view> HandlerAnswer(ConnectionHeader connection,
                                                              bool head_request) {
    const CannedResponse& answer = context->answer;
    const bool whole = answer.body().size() <= kRenderedPageMax;
    std::string& text = rendered_[static_cast<size_t>(connection)];
    if (text.empty()) {
      for (const asio::const_buffer& part : answer.Buffers(date, connection, !whole)) {
        text.append(static_cast<const char*>(part.data()), part.size());
      }
    }
    std::string_view head = text;
    std::string_view body = answer.body();
    if (whole) {
      head.remove_suffix(body.size());
      body = std::string_view(text).substr(head.size());
    }
    return {head, head_request ? std::string_view() : body};
  }

  SocketEvents& events;
  DeadlineWatch& watch;
  IdleConnections& idle;
  const SessionContext* context = nullptr;
  AnswerBatch batch;
  DateLine date{};  // set when a batch begins

 private:
  void shutdown() override;

  static constexpr size_t kConnectionHeaders = 3;
  // The largest page rendered with each head of a loop: three copies a loop.
  static constexpr size_t kRenderedPageMax = 16 * 1024;

  std::unique_ptr<char[]> scratch_;
  Connection* connections_ = nullptr;
  std::array<std::string, kConnectionHeaders> rendered_;  // [ConnectionHeader]
  DateLine rendered_date_{};
};

asio::execution_context::id SessionLoop::id;

// How a request that has been read is answered.
enum class Outcome {
  kAnswer,           // its route's answer; the connection may stay open
  kAnswerThenClose,  // its route's answer, then close: the body was not read
  kBadRequest,       // 400, then close
  kHeaderTooLarge,   // 431, then close
  kNotImplemented,   // 501, then close
};

// One client connection, driven by the readiness of its socket: reads, the
// requests parsed from them, the answers written, and its deadline, kept by
// a watchdog that ends the connection once it has passed. Moving the
// deadline later costs nothing on the answer path: the watchdog wakes at the
// old time, finds the new one, and sleeps again; only an earlier deadline
// re-arms it.
//
// Ends (End: closes its socket, destroys itself, then tells the server) when
// the client closes, a read or write fails, a deadline passes, the server
// closes it as idle at its connection limit, or after its last answer.
class Connection final : public SocketEvents::Handler,
                         public DeadlineWatch::Client,
                         public IdleConnections::Member {
 public:
  Connection(SessionLoop& loop, int fd) : loop_(loop), context_(*loop.context), fd_(fd) {}
  // Leaves the lists and closes the socket; the server is not told.
  ~Connection() {
    loop_.idle.Remove(this);
    Disarm();
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The first request's clock runs from the accept; what has come of it is
  // served at once.
  void Start() {
    try {
      SetDeadline(Clock::now() + context_.limits.header_timeout);
    } catch (const std::bad_alloc&) {
      End();
      return;
    }
    Run();
  }

  void OnSocketReady(uint32_t) override { Run(); }

  // The loop's list of its connections.
  Connection* prev = nullptr;
  Connection* next = nullptr;

 private:
  enum class Phase {
    kBetween,  // before the first byte of a request
    kHeader,   // in a request's header
    kBody,     // in a request's body, read and dropped
    kWrite,    // answers are waiting to be written, input waits unread
    kLinger,   // after the last answer, dropping what still comes
  };
  // What follows the answers being written.
  enum class Then { kNext, kClose, kLinger };
  // How a step left the connection.
  enum class Step {
    kGoOn,   // it may read on
    kWait,   // it waits until its socket takes more of its answers
    kEnded,  // it is gone
  };

  void Run() {
    try {
      Serve();
    } catch (const std::bad_alloc&) {
      // Only growing a buffer or a deadline's entry can throw; nothing
      // after End does.
      End();
    }
  }

  void Serve() {
    for (;;) {
      if (phase_ == Phase::kWrite) {
        if (WritePending() != Step::kGoOn) return;
        // What was read before the write had to wait.
        if (phase_ != Phase::kLinger && in_.size() > 0) {
          if (Feed(Input{in_.data(), in_.size()}, true) != Step::kGoOn) return;
        }
        continue;
      }
      if (phase_ == Phase::kLinger) {
        Drain();
        return;
      }
      const size_t kept = in_.size();
      char* at = kept > 0 ? in_.Reserve(kReadSize) : loop_.Scratch();
      ssize_t n = ::recv(fd_, at, kReadSize, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        WaitForInput();
        return;
      }
      // The client has closed or the connection failed; a request cut off
      // so gets no answer.
      if (n <= 0) {
        End();
        return;
      }
      loop_.idle.Remove(this);
      Input input{at, static_cast<size_t>(n)};
      if (kept > 0) {
        in_.Commit(input.size);
        input = Input{in_.data(), in_.size()};
      }
      if (Feed(input, kept > 0) != Step::kGoOn) return;
      if (phase_ == Phase::kLinger) continue;
      // A short read took all there was; the loop tells of what comes
      // later, the end of the stream included.
      if (static_cast<size_t>(n) < kReadSize) {
        WaitForInput();
        return;
      }
    }
  }

  // Parses and answers what `in` holds (the kept input when `own`, else
  // the loop's buffer), writes the answers, and keeps what is left.
  Step Feed(Input in, bool own) {
    Step step = Parse(in);
    if (step == Step::kGoOn && !loop_.batch.empty()) step = Flush(in);
    if (step == Step::kEnded) return step;
    if (phase_ == Phase::kLinger) {
      in_.Clear();
    } else if (own) {
      in_.Consume(in_.size() - in.size);
    } else if (in.size > 0) {
      in_.Assign(in.data, in.size);
    }
    return step;
  }

  // Parses requests from `in` and gathers their answers until it needs more
  // input (kGoOn), the answers wait to be written (kWait), or the
  // connection lingers (kGoOn) or has ended.
  Step Parse(Input& in) {
    const ServerLimits& limits = context_.limits;
    for (;;) {
      switch (phase_) {
        case Phase::kBetween:
          // Only here are empty lines skipped: inside a request a CR LF is
          // part of it, whichever read it came in.
          if (!SkipEmptyLines(in)) return Step::kGoOn;
          idle_since_.reset();
          if (PlainRequest plain; ReadPlainRequest(in.view(), limits.header_limit, &plain)) {
            Route route = context_.router.Match(plain.head ? "HEAD" : "GET", plain.target);
            in.Consume(plain.size);
            outcome_ = Outcome::kAnswer;
            if (Step step = Answer(in, Request{route, plain.head, true, 11}); step != Step::kGoOn) {
              return step;
            }
            break;
          }
          parser_.emplace(context_.router);
          parser_->header_limit(static_cast<std::uint32_t>(limits.header_limit));
          outcome_ = Outcome::kAnswer;
          // The first request's clock runs from the accept; a later one's
          // from its first byte, when the header does not come whole.
          header_clock_ = first_request_;
          request_line_ = false;
          header_read_ = 0;
          phase_ = Phase::kHeader;
          break;

        case Phase::kHeader: {
          if (!request_line_) request_line_ = ServeMinorVersionsAsHttp11(in);
          // The parser applies its limit to the request line and to the
          // fields apart, each from where a call began: the header's size
          // is bounded here, by giving it no byte past the limit. So the
          // input kept never holds more than one header and one read.
          const size_t room = limits.header_limit - header_read_;
          const size_t given = std::min(in.size, room);
          error_code ec;
          size_t used = parser_->put(asio::buffer(in.data, given), ec);
          in.Consume(used);
          header_read_ += used;
          if (ec == http::error::need_more) {
            if (!header_clock_) {
              header_clock_ = true;
              SetDeadline(Clock::now() + limits.header_timeout);
            }
            if (given < room) return Step::kGoOn;
            outcome_ = Outcome::kHeaderTooLarge;
          } else if (ec == http::error::header_limit) {
            outcome_ = Outcome::kHeaderTooLarge;
          } else if (parser_->is_header_done() &&
                     parser_->framing() == TransferCodingVerdict::kNotImplemented) {
            outcome_ = Outcome::kNotImplemented;
          } else if (ec) {
            outcome_ = Outcome::kBadRequest;
          }
          if (outcome_ == Outcome::kAnswer && !parser_->is_done() && BeginBody()) {
            phase_ = Phase::kBody;
            break;
          }
          if (Step step = AnswerParsed(in); step != Step::kGoOn) return step;
          break;
        }

        case Phase::kBody: {
          bool done;
          if (body_chunked_) {
            size_t used = 0;
            auto status = chunks_->Read(in.view(), &used);
            in.Consume(used);
            done = status != ChunkedBodyReader::Status::kNeedMore;
            if (status == ChunkedBodyReader::Status::kBad) outcome_ = Outcome::kBadRequest;
            if (status == ChunkedBodyReader::Status::kTooLarge) {
              outcome_ = Outcome::kAnswerThenClose;
            }
          } else {
            size_t used = static_cast<size_t>(std::min<uint64_t>(body_left_, in.size));
            in.Consume(used);
            body_left_ -= used;
            done = body_left_ == 0;
          }
          if (!done) {
            if (!body_clock_) {
              body_clock_ = true;
              SetDeadline(Clock::now() + limits.body_timeout);
            }
            return Step::kGoOn;
          }
          if (Step step = AnswerParsed(in); step != Step::kGoOn) return step;
          break;
        }

        case Phase::kWrite:
        case Phase::kLinger:
          return Step::kGoOn;
      }
    }
  }

  // The body, read and dropped; false when it is not read at all: a client
  // that waits for "100 Continue" gets the answer instead, since the body
  // would not change it; so does one whose declared length is over the
  // limit.
  bool BeginBody() {
    const ServerLimits& limits = context_.limits;
    body_chunked_ = parser_->framing() == TransferCodingVerdict::kChunked;
    body_left_ = body_chunked_ ? 0 : parser_->content_length().value_or(0);
    if (parser_->expects_continue() || (!body_chunked_ && body_left_ > limits.body_limit)) {
      outcome_ = Outcome::kAnswerThenClose;
      return false;
    }
    if (body_chunked_) chunks_.emplace(limits.body_limit, limits.header_limit);
    body_clock_ = false;
    return true;
  }

  // What the answer to a request depends on.
  struct Request {
    const Route& route;
    bool head;
    bool keep_alive;  // as the client asks
    int version;
  };

  // The answer to the request the full parser has read.
  Step AnswerParsed(Input& in) {
    return Answer(in, Request{parser_->route(), parser_->head_request(), parser_->keep_alive(),
                              parser_->version()});
  }

  // Adds the answer to the request just read to the batch; writes the batch
  // when this answer ends the connection, holds a redirect's head, or fills
  // it. `in`: what follows the request.
  Step Answer(Input& in, const Request& request) {
    const Route& route = request.route;
    if ((outcome_ == Outcome::kAnswer || outcome_ == Outcome::kAnswerThenClose) &&
        route.kind == Route::kBadRequest) {
      outcome_ = Outcome::kBadRequest;
    }
    bool keep_alive = outcome_ == Outcome::kAnswer && request.keep_alive;
    ConnectionHeader connection = !keep_alive             ? ConnectionHeader::kClose
                                  : request.version == 10 ? ConnectionHeader::kKeepAlive
                                                          : ConnectionHeader::kNone;
    bool head = request.head;

    AnswerBatch& batch = loop_.batch;
    if (batch.empty()) loop_.BeginBatch();
    const DateLine& date = loop_.date;
    bool redirect = false;
    switch (outcome_) {
      case Outcome::kBadRequest:
        batch.Add(context_.bad_request.Buffers(date, connection, head), in.data);
        break;
      case Outcome::kHeaderTooLarge:
        batch.Add(context_.header_too_large.Buffers(date, connection, head), in.data);
        break;
      case Outcome::kNotImplemented:
        batch.Add(context_.not_implemented.Buffers(date, connection, head), in.data);
        break;
      case Outcome::kAnswer:
      case Outcome::kAnswerThenClose:
        // A bad request's route has made it a 400 above.
        if (route.kind == Route::kHandler) {
          auto [answer_head, body] = loop_.HandlerAnswer(connection, head);
          batch.Add(answer_head, body, in.data);
        } else {
          redirect_head_ = AnswerHead(301, {}, route.location, 0);
          batch.Add(ComposeAnswer(redirect_head_, date, connection, {}, head), in.data);
          redirect = true;
        }
        break;
    }
    parser_.reset();
    chunks_.reset();
    phase_ = Phase::kBetween;

    if (!keep_alive) {
      // A client that asked for the close and sent nothing beyond its
      // request reads the answer and closes too; only one that may still be
      // sending (a body not read, pipelined bytes, a broken request) is
      // waited for.
      then_ = outcome_ != Outcome::kAnswer || in.size > 0 ? Then::kLinger : Then::kClose;
      return Flush(in);
    }
    then_ = Then::kNext;
    // Answers after the first may follow one another while the client has
    // not yet acknowledged the one before; without this the system would
    // hold each back for that acknowledgement. A connection closed after
    // one answer never needs it, and is spared the call.
    if (first_request_) nodelay_due_ = true;
    first_request_ = false;
    Clock::time_point now = Clock::now();
    idle_since_ = now;
    SetDeadline(now + context_.limits.idle_timeout);
    if (redirect || batch.full()) return Flush(in);
    return Step::kGoOn;
  }

  // Writes the batch with one call. What the system does not take now is
  // written as it takes more (kWait), and until then the connection is not
  // read further: the answers after the one the write stopped in are
  // dropped, and their requests, put back in front of `in`, read again
  // afterwards. So a client that pipelines requests and does not read costs
  // no more than what is left of one answer, however large the page.
  // Otherwise what follows the answers is done.
  Step Flush(Input& in) {
    const char* resume;
    if (!loop_.batch.Write(fd_, &out_, &resume)) {
      End();
      return Step::kEnded;
    }
    if (resume) {
      if (resume != in.data) {
        // The answer the write stopped in kept the connection alive, as did
        // every one before the last.
        in = Input{const_cast<char*>(resume), in.size + static_cast<size_t>(in.data - resume)};
        parser_.reset();
        chunks_.reset();
        phase_ = Phase::kBetween;
        then_ = Then::kNext;
      }
      resume_ = phase_;
      phase_ = Phase::kWrite;
      SetDeadline(Clock::now() + context_.limits.write_timeout);
      // Watched for room only: input that waits meanwhile is left unread.
      return Watched(SocketEvents::Interest::kOutput) ? Step::kWait : Step::kEnded;
    }
    return AfterAnswers();
  }

  // Writes what the system did not take before.
  Step WritePending() {
    while (!out_.empty()) {
      iovec parts[2] = {
          {out_.head.data() + out_.head_written, out_.head.size() - out_.head_written},
          {const_cast<char*>(out_.body.data()), out_.body.size()},
      };
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = 2;
      ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (n > 0) {
        size_t written = static_cast<size_t>(n);
        size_t from_head = std::min(written, parts[0].iov_len);
        out_.head_written += from_head;
        out_.body.remove_prefix(written - from_head);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::kWait;
      End();
      return Step::kEnded;
    }
    out_.Clear();
    if (!Watched(SocketEvents::Interest::kInput)) return Step::kEnded;
    phase_ = resume_;
    if (then_ == Then::kNext) {
      // As though the answers had just been written: the next request's
      // clocks start from here.
      if (phase_ == Phase::kBetween) {
        Clock::time_point now = Clock::now();
        idle_since_ = now;
        SetDeadline(now + context_.limits.idle_timeout);
      }
      header_clock_ = false;
      body_clock_ = false;
    }
    return AfterAnswers();
  }

  Step AfterAnswers() {
    if (nodelay_due_) {
      nodelay_due_ = false;
      int one = 1;
      (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    switch (then_) {
      case Then::kNext:
        return Step::kGoOn;
      case Then::kClose:
        End();
        return Step::kEnded;
      case Then::kLinger:
        break;
    }
    // After the last answer: stop sending, and read and drop what the
    // client still sends until it closes, for a bounded time and amount.
    if (::shutdown(fd_, SHUT_WR) != 0) {
      End();
      return Step::kEnded;
    }
    SetDeadline(Clock::now() + context_.limits.linger_timeout);
    phase_ = Phase::kLinger;
    drained_ = 0;
    return Step::kGoOn;
  }

  void Drain() {
    for (;;) {
      if (drained_ >= context_.limits.body_limit) {
        End();
        return;
      }
      ssize_t n = ::recv(fd_, loop_.Scratch(), kReadSize, 0);
      if (n > 0) {
        drained_ += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        WaitForInput();
        return;
      }
      End();
      return;
    }
  }

  // Nothing more to read now. Between requests, with nothing of the next
  // one read, the server may close the connection to admit another at its
  // connection limit.
  void WaitForInput() {
    if (phase_ == Phase::kBetween && in_.size() == 0 && idle_since_) {
      // A client waits for room that no idle connection could make when it
      // came: this one, idle from now on, makes it.
      if (context_.evictions_owed && context_.evictions_owed->load() > 0 && !NextRequestBegun() &&
          context_.claim_eviction()) {
        End();
        return;
      }
      loop_.idle.Add(this, *idle_since_);
    }
    (void)Watched(SocketEvents::Interest::kInput);
  }

  // The socket is in the loop's set from its first wait on, watched for
  // input, or for room while answers wait to be written; false when it
  // could not be, and the connection has ended.
  bool Watched(SocketEvents::Interest interest) {
    if (watched_ && interest_ == interest) return true;
    int err = watched_ ? loop_.events.Change(fd_, this, interest)
                       : loop_.events.Watch(fd_, this, interest);
    if (err != 0) {
      End();
      return false;
    }
    watched_ = true;
    interest_ = interest;
    return true;
  }

  void SetDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    if (!armed_ || deadline < armed_at_) Arm(deadline);
  }

  void Arm(Clock::time_point at) {
    Disarm();
    token_ = loop_.watch.Add(at, this);
    armed_ = true;
    armed_at_ = at;
  }

  void Disarm() {
    if (armed_) loop_.watch.Remove(token_);
    armed_ = false;
  }

  void OnDeadline() override {
    armed_ = false;  // the watch has let go of the entry
    if (Clock::now() < deadline_) {
      try {
        Arm(deadline_);
        return;
      } catch (const std::bad_alloc&) {
      }
    }
    End();
  }

  bool NextRequestBegun() override {
    int pending = 0;
    return ::ioctl(fd_, FIONREAD, &pending) == 0 && pending > 0;
  }

  void Close() override { End(); }

  void End() {
    SessionLoop& loop = loop_;
    loop.batch.Clear();
    loop.Remove(this);
    delete this;
    loop.context->connection_closed();
  }

  SessionLoop& loop_;
  const SessionContext& context_;
  const int fd_;
  Phase phase_ = Phase::kBetween;
  Phase resume_ = Phase::kBetween;  // while kWrite: the phase to go on in
  Then then_ = Then::kNext;
  Outcome outcome_ = Outcome::kAnswer;
  bool watched_ = false;
  SocketEvents::Interest interest_ = SocketEvents::Interest::kInput;
  bool first_request_ = true;
  bool header_clock_ = true;
  bool request_line_ = false;
  size_t header_read_ = 0;  // of the header being read, what the parser has taken
  bool body_chunked_ = false;
  bool body_clock_ = false;
  bool nodelay_due_ = false;
  bool armed_ = false;
  KeptInput in_;
  std::optional<RequestParser> parser_;
  std::optional<ChunkedBodyReader> chunks_;
  uint64_t body_left_ = 0;
  uint64_t drained_ = 0;
  std::string redirect_head_;
  PendingAnswer out_;  // what the system has not taken yet
  // When the last answer was written, while no byte of the next request has
  // come.
  std::optional<Clock::time_point> idle_since_;
  DeadlineWatch::Token token_{};
  Clock::time_point deadline_{};
  Clock::time_point armed_at_{};
};

void SessionLoop::Add(Connection* connection) {
  connection->next = connections_;
  if (connections_) connections_->prev = connection;
  connections_ = connection;
}

void SessionLoop::Remove(Connection* connection) {
  if (connection->prev) {
    connection->prev->next = connection->next;
  } else {
    connections_ = connection->next;
  }
  if (connection->next) connection->next->prev = connection->prev;
  connection->prev = connection->next = nullptr;
}

void SessionLoop::shutdown() {
  while (Connection* connection = connections_) {
    Remove(connection);
    delete connection;
  }
  scratch_.reset();
}

}  // namespace

void ServeHttpConnection(asio::io_context& loop, int fd, const SessionContext& context) {
  Connection* connection;
  try {
    SessionLoop& sessions = asio::use_service<SessionLoop>(loop);
    sessions.context = &context;
    connection = new Connection(sessions, fd);
    sessions.Add(connection);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    context.connection_closed();
    return;
  }
  connection->Start();
}

}  // namespace kelto
