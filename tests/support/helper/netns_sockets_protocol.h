// The messages between the test process and the netns_sockets helper, one
// per SOCK_SEQPACKET datagram. Both ends are built from this tree at once,
// so the layout is simply the structs'.
#pragma once

#include <cstdint>

namespace kelto::testing::netns_sockets {

// First message of the helper: status 0 when it has joined the namespaces,
// else the errno of `step`.
struct Hello {
  int32_t status;
  char step[60];
};

// The arguments of socket(2).
struct Request {
  int32_t domain;
  int32_t type;
  int32_t protocol;
};

// error 0: the socket is attached; else socket(2)'s errno.
struct Reply {
  int32_t error;
};

}  // namespace kelto::testing::netns_sockets
