// The failure page server's entry point below FailureServer, with the address
// and the page given, for whoever needs to run it on chosen terms.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "fsops/error.h"
#include "launcher/failure_server/http_server.h"

namespace kelto {

// Sets FailureListen to `address` and FailureWebpage to `page`, registers
// handleFailurePage for "/", listens on `address` and serves until the server
// stops, on UsableCpuCount() threads (the caller's among them). Once
// listening, calls `on_listening` (when given) with the server, whose
// LocalEndpoints and Stop it may use until this function returns. Returns
// the listen error ("listen tcp ADDRESS: ...") or the listener's failure;
// empty after Stop. Prints nothing.
//
// REQUIRES: no other failure page is being served in this process: the page
// lives in the globals.
Error ServeFailurePage(std::string_view address, std::string page,
                       const std::function<void(HttpServer&)>& on_listening = {},
                       const ServerLimits& limits = {});

// Makes the page being served stop (ServeFailurePage then returns empty),
// and every later ServeFailurePage return empty before it serves: for the
// launcher's end, on the main thread, when it is stopped. Thread-safe.
void StopServingFailurePage();

}  // namespace kelto
