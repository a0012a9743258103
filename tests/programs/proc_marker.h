// Shared by the proc_ service programs of the PID 1 tests: they tell the
// test what they did through marker files in a directory on /data, named by
// the variable "wwwroot" for a frontend and by "listen" for a backend (a
// backend gets no other).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace proc_marker {

inline std::string Dir() {
  const char* www = std::getenv("wwwroot");
  const char* listen = std::getenv("listen");
  return www ? www : listen ? listen : ".";
}

inline std::string Name(const char* name) {
  // The frontend and the backend may share the directory.
  return Dir() + "/" + name + (std::getenv("wwwroot") ? ".frontend" : ".backend");
}

inline void Touch(const char* name) {
  int fd = ::open(Name(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

// The marker `name` holding `text`.
inline void Write(const char* name, const std::string& text) {
  int fd = ::open(Name(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

inline bool Exists(const char* name) { return ::access(Name(name).c_str(), F_OK) == 0; }

inline void Say(const char* line) {
  size_t left = std::strlen(line);
  while (left > 0) {
    ssize_t n = ::write(1, line, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line += n;
    left -= static_cast<size_t>(n);
  }
}

// Blocks `signal` and has `handler` catch it, so that the signal can come
// only inside WaitUntil, which leaves no moment between the check and the
// wait for it to slip through.
inline void Catch(int signal, void (*handler)(int)) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, signal);
  ::sigprocmask(SIG_BLOCK, &block, nullptr);
  struct sigaction sa {};
  sa.sa_handler = handler;
  ::sigaction(signal, &sa, nullptr);
}

// Waits, with every signal let through, until `done` (a flag the handler
// sets) is true.
inline void WaitUntil(const volatile sig_atomic_t& done) {
  sigset_t none;
  sigemptyset(&none);
  while (!done) ::sigsuspend(&none);
}

}  // namespace proc_marker
