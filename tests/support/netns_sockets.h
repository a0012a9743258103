// Sockets made in the network namespace of another process, for the test
// process whatever its privileges.
//
// A thread of an unprivileged, multi-threaded process cannot join a network
// namespace that a sandbox's user namespace owns; the helper program
// tests/support/helper/netns_sockets.cpp can, and hands over the sockets it
// makes there. Every test executable is linked with --wrap=socket, so that
// socket(2) called on a thread inside a ScopedSocketSource makes its socket
// through that source: code such as an HTTP client runs unchanged.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

namespace kelto::testing {

// One helper process in the namespaces of one process.
//
// Thread-safe: Socket() may be called from several threads at once.
class NetnsSockets {
 public:
  // Starts the helper for the namespaces of `pid`. On failure returns null
  // and sets `error`; `gone` tells whether the reason is that `pid` no longer
  // exists (so that there is no namespace left to reach).
  static std::unique_ptr<NetnsSockets> Start(pid_t pid, std::string* error, bool* gone);

  // Ends the helper and waits for it. Sockets made before stay usable.
  ~NetnsSockets();
  NetnsSockets(const NetnsSockets&) = delete;
  NetnsSockets& operator=(const NetnsSockets&) = delete;

  // As socket(2), in the namespace: a descriptor, or -1 with errno set.
  int Socket(int domain, int type, int protocol);

 private:
  NetnsSockets(int channel, pid_t helper) : channel_(channel), helper_(helper) {}

  std::mutex mu_;  // one request and its reply at a time on the channel
  int channel_;
  pid_t helper_;
};

// While it lives, socket(2) calls on this thread are made through `source`.
// Scopes nest; threads started meanwhile are not included.
class ScopedSocketSource {
 public:
  explicit ScopedSocketSource(NetnsSockets* source);
  ~ScopedSocketSource();
  ScopedSocketSource(const ScopedSocketSource&) = delete;
  ScopedSocketSource& operator=(const ScopedSocketSource&) = delete;

 private:
  NetnsSockets* previous_;
};

}  // namespace kelto::testing
