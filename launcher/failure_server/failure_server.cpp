#include "launcher/failure_server/failure_server.h"

#include <mutex>
#include <utility>

#include "launcher/failure_server/cpu_count.h"
#include "launcher/failure_server/router.h"

namespace kelto {

std::string FailureListen;
std::string FailureWebpage;

namespace {

// The request is not looked at. The answer refers to FailureWebpage, which
// stays as it is while the server serves.
void handleFailurePage(ResponseWriter& w, const HttpRequest&) {
  w.WriteHeader(502);
  w.Write(FailureWebpage);
}

// The server that serves, for StopServingFailurePage; cleared under the
// lock before the server goes.
std::mutex serving_mu;
HttpServer* serving = nullptr;  // GUARDED_BY(serving_mu)
bool serving_stopped = false;   // GUARDED_BY(serving_mu)

}  // namespace

Error ServeFailurePage(std::string_view address, std::string page,
                       const std::function<void(HttpServer&)>& on_listening,
                       const ServerLimits& limits) {
  FailureListen = std::string(address);
  FailureWebpage = std::move(page);
  Router router(handleFailurePage);
  HttpServer server(router, limits, UsableCpuCount());
  if (Error err = server.Listen(FailureListen); !err.ok()) return err;
  if (on_listening) on_listening(server);
  {
    std::lock_guard lock(serving_mu);
    if (serving_stopped) return Error();
    serving = &server;
  }
  Error err = server.Serve();
  std::lock_guard lock(serving_mu);
  serving = nullptr;
  return err;
}

void StopServingFailurePage() {
  std::lock_guard lock(serving_mu);
  serving_stopped = true;
  if (serving != nullptr) serving->Stop();
}

}  // namespace kelto
