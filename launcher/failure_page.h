// The failure page as the lifecycle puts it up: which address, which page,
// and the console lines about them. The serving itself is the page server's
// (launcher/failure_server/).
#pragma once

#include "fsops/error.h"

namespace kelto {

// Reads "/rel/failure.html" (on failure prints "Failed Load Failure
// Webpage." and uses "<h1>Kelto Failure</h1>") and serves it
// (ServeFailurePage) on the enabled frontend's non-empty address, else on
// ":8080": a disabled frontend's address is never used, nor the backend's.
// Returns only when serving has stopped: the error says why (listening
// failed, or the listener failed for good), already printed as one console
// line that names the address; empty after StopServingFailurePage.
Error FailureServer();

}  // namespace kelto
