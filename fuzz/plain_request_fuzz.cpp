// Fuzzes the quick reading of plain requests against the full parser: every
// request it takes, the full parser must read without error as the same
// method, target and length, with one Host field, no body and the
// connection kept alive.
//
// The first input byte sets the header limit (small ones reach the bound);
// the rest is the stream. Built with: clang++ -std=c++20
// -fsanitize=fuzzer,address,undefined
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "launcher/failure_server/plain_request.h"

namespace {

namespace http = boost::beast::http;

[[noreturn]] void Die(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s\ninput (%zu bytes): %.*s\n", what, input.size(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t header_limit = 8 + size_t{data[0]} * 4;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  kelto::PlainRequest plain;
  if (!kelto::ReadPlainRequest(input, header_limit, &plain)) return 0;

  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(header_limit));
  parser.eager(true);
  boost::system::error_code ec;
  size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (ec) Die(("taken, but the full parser says: " + ec.message()).c_str(), input);
  if (!parser.is_done()) Die("taken, but the full parser is not done", input);
  if (used != plain.size) Die("taken with another length", input);
  http::verb method = parser.get().method();
  if (method != (plain.head ? http::verb::head : http::verb::get)) Die("another method", input);
  if (parser.get().target() != plain.target) Die("another target", input);
  if (parser.get().version() != 11) Die("another version", input);
  if (!parser.keep_alive()) Die("the connection is not kept alive", input);
  if (parser.content_length() || parser.chunked() || parser.upgrade()) Die("a body", input);
  if (parser.get().count(http::field::expect) > 0) Die("an Expect field", input);
  if (parser.get().count(http::field::host) != 1) Die("not one Host field", input);
  return 0;
}
