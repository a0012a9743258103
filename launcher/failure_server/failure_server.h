// The failure page: HTTP 502 and one fixed page for every request, once the
// site is down for good.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "fsops/error.h"
#include "launcher/failure_server/http_server.h"

namespace kelto {

// The address the page is served on (host:port, empty host: every local
// address) and the page's bytes. Set before listening, only read afterwards.
extern std::string FailureListen;
extern std::string FailureWebpage;

// Sets FailureListen to `address` and FailureWebpage to `page`, listens on
// `address` and serves until the server stops, on UsableCpuCount() threads
// (the caller's among them). Once listening, calls `on_listening` (when
// given) with the server, whose LocalEndpoints and Stop it may use until
// this function returns. Returns the listen error ("listen tcp ADDRESS:
// ...") or the listener's failure; empty after Stop. Prints nothing.
// REQUIRES: no other failure page is being served in this process.
Error ServeFailurePage(std::string_view address, std::string page,
                       const std::function<void(HttpServer&)>& on_listening = {},
                       const ServerLimits& limits = {});

// Makes the page being served stop (ServeFailurePage then returns empty),
// and every later ServeFailurePage return empty before it serves: for the
// launcher's end, when it is stopped. Thread-safe.
void StopServingFailurePage();

}  // namespace kelto
