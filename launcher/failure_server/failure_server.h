// The failure page: HTTP 502 and one fixed page for every request, on the
// frontend's address, once the site is down for good.
#pragma once

#include <string>

#include "fsops/error.h"

namespace kelto {

// The address the page is served on (host:port, empty host: every local
// address) and the page's bytes. Set by FailureServer before it listens, only
// read afterwards.
extern std::string FailureListen;
extern std::string FailureWebpage;

// Chooses the address (":8080", or the enabled frontend's non-empty listen
// address), reads "/rel/failure.html" (on failure prints "Failed Load Failure
// Webpage." and uses "<h1>Kelto Failure</h1>"), and serves on the calling
// thread. Returns only when serving has stopped: the error says why
// (listening failed, or the listener failed for good), already printed as one
// console line that names the address.
Error FailureServer();

}  // namespace kelto
