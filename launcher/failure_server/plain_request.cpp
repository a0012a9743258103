#include "launcher/failure_server/plain_request.h"

namespace kelto {

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool IsValueChar(char c) { return c >= 0x20 && c <= 0x7e; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `name` is `lower`, in any letter case.
bool NameIs(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  size_t i = 0;
  while (i < name.size() && Lower(name[i]) == lower[i]) ++i;
  return i == name.size();
}

// A field whose meaning the full parser or the session acts on.
bool HasMeaning(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "connection", "proxy-connection", "content-length", "transfer-encoding", "upgrade", "expect",
  };
  for (std::string_view meaningful : kNames) {
    if (NameIs(name, meaningful)) return true;
  }
  return false;
}

}  // namespace

bool ReadPlainRequest(std::string_view data, size_t header_limit, PlainRequest* request) {
  // Within the bound: the full parser refuses a header that reaches it.
  if (header_limit == 0) return false;
  if (data.size() >= header_limit) data = data.substr(0, header_limit - 1);
  size_t at;
  if (data.substr(0, 4) == "GET ") {
    request->head = false;
    at = 4;
  } else if (data.substr(0, 5) == "HEAD ") {
    request->head = true;
    at = 5;
  } else {
    return false;
  }
  const size_t target_start = at;
  if (at >= data.size() || data[at] != '/') return false;
  while (at < data.size() && data[at] > 0x20 && data[at] < 0x7f) ++at;
  const size_t target_end = at;
  constexpr std::string_view kVersion = " HTTP/1.1\r\n";
  if (data.substr(at, kVersion.size()) != kVersion) return false;
  at += kVersion.size();
  request->target = data.substr(target_start, target_end - target_start);

  size_t hosts = 0;
  for (;;) {
    if (at + 2 > data.size()) return false;
    if (data[at] == '\r') {
      if (data[at + 1] != '\n' || hosts != 1) return false;
      request->size = at + 2;
      return true;
    }
    const size_t name_start = at;
    while (at < data.size() && IsNameChar(data[at])) ++at;
    if (at == name_start || at >= data.size() || data[at] != ':') return false;
    const std::string_view name = data.substr(name_start, at - name_start);
    if (HasMeaning(name)) return false;
    if (NameIs(name, "host")) ++hosts;
    ++at;
    while (at < data.size() && IsValueChar(data[at])) ++at;
    if (at + 2 > data.size() || data[at] != '\r' || data[at + 1] != '\n') return false;
    at += 2;
  }
}

}  // namespace kelto
