#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "launcher/failure_server/connection.h"
#include "launcher/failure_server/plain_request.h"

namespace kelto::session {

namespace http = boost::beast::http;

Connection::Step Connection::Feed(Input in, bool own) {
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

Connection::Step Connection::Parse(Input& in) {
  for (;;) {
    std::optional<Step> stop;
    switch (phase_) {
      case Phase::kBetween:
        stop = ParseBetween(in);
        break;
      case Phase::kHeader:
        stop = ParseHeader(in);
        break;
      case Phase::kBody:
        stop = ParseBody(in);
        break;
      case Phase::kWrite:
      case Phase::kLinger:
        return Step::kGoOn;
    }
    if (stop) return *stop;
  }
}

std::optional<Connection::Step> Connection::ParseBetween(Input& in) {
  const ServerLimits& limits = context_.limits;
  // Only here are empty lines skipped: inside a request a CR LF is part of
  // it, whichever read it came in. Line ends alone leave the connection
  // idle, where it was among the idle.
  if (!SkipEmptyLines(in)) return Step::kGoOn;
  idle_since_.reset();
  loop_.idle.Remove(this);
  if (PlainRequest plain; ReadPlainRequest(in.view(), limits.header_limit, &plain)) {
    Route route = context_.router.Match(plain.head ? "HEAD" : "GET", plain.target);
    in.Consume(plain.size);
    outcome_ = Outcome::kAnswer;
    if (Step step = Answer(in, Request{route, plain.head, true, 11}); step != Step::kGoOn) {
      return step;
    }
    return std::nullopt;
  }
  parser_.emplace(context_.router);
  parser_->header_limit(static_cast<std::uint32_t>(limits.header_limit));
  outcome_ = Outcome::kAnswer;
  // The first request's clock runs from the accept; a later one's from its
  // first byte, when the header does not come whole.
  header_clock_ = first_request_;
  request_line_ = false;
  header_read_ = 0;
  phase_ = Phase::kHeader;
  return std::nullopt;
}

std::optional<Connection::Step> Connection::ParseHeader(Input& in) {
  const ServerLimits& limits = context_.limits;
  if (!request_line_) request_line_ = ServeMinorVersionsAsHttp11(in);
  // The parser applies its limit to the request line and to the fields
  // apart, each from where a call began: the header's size is bounded here,
  // by giving it no byte past the limit. So the input kept never holds more
  // than one header and one read.
  const size_t room = limits.header_limit - header_read_;
  const size_t given = std::min(in.size, room);
  boost::system::error_code ec;
  size_t used = parser_->put(boost::asio::buffer(in.data, given), ec);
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
    return std::nullopt;
  }
  if (Step step = AnswerParsed(in); step != Step::kGoOn) return step;
  return std::nullopt;
}

std::optional<Connection::Step> Connection::ParseBody(Input& in) {
  bool done;
  if (body_chunked_) {
    size_t used = 0;
    auto status = chunks_->Read(in.view(), &used);
    in.Consume(used);
    done = status != ChunkedBodyReader::Status::kNeedMore;
    if (status == ChunkedBodyReader::Status::kBad) outcome_ = Outcome::kBadRequest;
    if (status == ChunkedBodyReader::Status::kTooLarge) outcome_ = Outcome::kAnswerThenClose;
  } else {
    size_t used = static_cast<size_t>(std::min<uint64_t>(body_left_, in.size));
    in.Consume(used);
    body_left_ -= used;
    done = body_left_ == 0;
  }
  if (!done) {
    if (!body_clock_) {
      body_clock_ = true;
      SetDeadline(Clock::now() + context_.limits.body_timeout);
    }
    return Step::kGoOn;
  }
  if (Step step = AnswerParsed(in); step != Step::kGoOn) return step;
  return std::nullopt;
}

bool Connection::BeginBody() {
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

}  // namespace kelto::session
