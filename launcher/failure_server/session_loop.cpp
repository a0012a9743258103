#include "launcher/failure_server/session_loop.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "launcher/failure_server/connection.h"
#include "launcher/failure_server/request_reading.h"

namespace kelto {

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

void ServeHttpConnection(EventLoop& loop, fsops::UniqueFd fd, const SessionContext& context,
                         std::atomic<size_t>* load) {
  session::Connection* connection;
  try {
    if (!loop.sessions) loop.sessions = std::make_unique<session::SessionLoop>(loop);
    session::SessionLoop& sessions = *loop.sessions;
    sessions.context = &context;
    connection = new session::Connection(sessions, std::move(fd), load);
    sessions.Add(connection);
  } catch (const std::bad_alloc&) {
    if (load) load->fetch_sub(1, std::memory_order_relaxed);
    (void)fd.Close();
    context.connection_closed();
    return;
  }
  connection->Start();
}

namespace session {

char* SessionLoop::Scratch() {
  if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(kReadSize);
  return scratch_.get();
}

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

void SessionLoop::BeginBatch() {
  CurrentDateLine(&date);
  if (date == rendered_date_) return;
  rendered_date_ = date;
  for (std::string& text : rendered_) {
    if (text.empty()) continue;
    std::memcpy(text.data() + context->answer.head().size(), date.data(), date.size());
  }
}

std::pair<std::string_view, std::string_view> SessionLoop::HandlerAnswer(
    ConnectionHeader connection, bool head_request) {
  const CannedResponse& answer = context->answer;
  const bool whole = answer.body().size() <= kRenderedPageMax;
  std::string& text = rendered_[static_cast<size_t>(connection)];
  if (text.empty()) {
    for (const boost::asio::const_buffer& part : answer.Buffers(date, connection, !whole)) {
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

SessionLoop::~SessionLoop() {
  while (Connection* connection = connections_) {
    Remove(connection);
    delete connection;
  }
}

}  // namespace session
}  // namespace kelto
