// The quick reading of the request nearly every client sends: a GET or HEAD
// of an origin-form target in HTTP/1.1, its header whole, with no field
// that frames a body or bears on the connection. Such a request is answered
// without the full parser; anything else is left to it.
//
// What is taken here is a strict subset of what the full parser accepts,
// read the same way: for every request taken, the full parser finds the
// same method, target and length, no body, and a connection kept alive.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelto {

struct PlainRequest {
  bool head = false;        // HEAD, else GET
  std::string_view target;  // the request target, "/..."
  size_t size = 0;          // bytes of the request, its empty line included
};

// Reads the request at the start of `data` when it is plain and its header
// (no longer than `header_limit`, the full parser's bound) lies wholly in
// `data`: the request line "GET /path HTTP/1.1" (or HEAD), then fields of
// letters, digits and '-' followed by ':' and printable ASCII, one of them
// Host and none of them Connection, Proxy-Connection, Content-Length,
// Transfer-Encoding, Upgrade or Expect, then the empty line; every line
// ending in CR LF.
// False for anything else, however well-formed.
bool ReadPlainRequest(std::string_view data, size_t header_limit, PlainRequest* request);

}  // namespace kelto
