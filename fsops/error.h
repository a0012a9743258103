// The error value of the whole launcher.
//
// Every operation that can fail returns an Error beside its result. An Error
// is empty on success (ok() is true) and otherwise carries a one-line text.
// Errors are plain values: cheap to copy when empty, safe to hand between
// threads, never thrown.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kelto {

class Error {
 public:
  // The empty error: success.
  Error() = default;

  // An error with the given one-line text. REQUIRES: text is not empty.
  static Error Make(std::string text) { return Error(std::move(text)); }

  // "op path: reason" (or "op: reason" when path is empty), with the system's
  // lower-case description of errno value `err`.
  static Error FromErrno(std::string_view op, std::string_view path, int err);

  bool ok() const { return text_.empty(); }
  const std::string& text() const { return text_; }

 private:
  explicit Error(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The C library's description of errno value `err` with its first letter
// lowered ("no such file or directory"). Thread-safe.
std::string ErrnoText(int err);

}  // namespace kelto
