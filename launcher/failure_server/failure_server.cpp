#include "launcher/failure_server/failure_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "launcher/config.h"
#include "launcher/console.h"
#include "launcher/failure_server/serve_failure_page.h"

namespace kelto {

namespace {

constexpr char kFailurePagePath[] = "/rel/failure.html";
constexpr char kFallbackPage[] = "<h1>Kelto Failure</h1>";
constexpr char kDefaultListen[] = ":8080";

// The whole file at `path`; false when it cannot be read (missing,
// unreadable, a directory).
bool ReadWholeFile(const char* path, std::string* out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string content;
  char buf[64 * 1024];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;  // a directory fails here, with EISDIR
      break;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (ok) *out = std::move(content);
  return ok;
}

}  // namespace

Error FailureServer() {
  std::string address = kDefaultListen;
  // The address of a disabled frontend is never used, nor the backend's.
  if (ConfigData.Frontend.Enable && !ConfigData.Frontend.ListenAddr.empty()) {
    address = ConfigData.Frontend.ListenAddr;
  }
  std::string page;
  if (!ReadWholeFile(kFailurePagePath, &page)) {
    PrintLine("Failed Load Failure Webpage.");
    page = kFallbackPage;
  }
  Error err = ServeFailurePage(address, std::move(page));
  if (!err.ok()) PrintLine("Failed Serve Failure Webpage: ", err.text());
  return err;
}

}  // namespace kelto
