// The one owner of a file descriptor in the launcher.
//
// A UniqueFd holds at most one open descriptor and closes it when destroyed
// or given another; it can be moved, never copied. Destroying it loses the
// close's error: where that error matters (a file whose last writes the close
// may report), call Close() and look at what it returns.
#pragma once

namespace kelto::fsops {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd`; a negative `fd` holds nothing.
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; the caller owns it then.
  int Release();
  // Closes the descriptor and returns 0 or close's errno. The descriptor is
  // gone afterwards whatever the outcome; holding none returns 0.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace kelto::fsops
