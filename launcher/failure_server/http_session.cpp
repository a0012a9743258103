#include "launcher/failure_server/http_session.h"

#include <unistd.h>

#include <new>

#include "launcher/failure_server/connection.h"
#include "launcher/failure_server/session_loop.h"

namespace kelto {

SessionContext::SessionContext(const Router& router_in, const ServerLimits& limits_in)
    : router(router_in),
      limits(limits_in),
      // The handler does not depend on its request, so one rendering serves
      // all.
      answer([&router_in] {
        ResponseWriter writer;
        router_in.handler()(writer, HttpRequest{"GET", "/", "/"});
        if (writer.refers()) return CannedResponse::Referring(writer.status(), writer.body());
        return CannedResponse(writer.status(), writer.TakeBody());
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

}  // namespace kelto
