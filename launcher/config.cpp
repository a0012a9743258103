/*
 * Loads the configuration in two steps: the file is read to its end into memory, then decoded into
 * the global record; a failure of either prints a line and calls Dead.
 */
#include "launcher/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "launcher/config_reader.h"
#include "launcher/console.h"
#include "launcher/lifecycle.h"

namespace kelto {

ConfigJSON ConfigData;

namespace {

constexpr char kConfigPath[] = "/data/config.json";

// Reads the whole file at `path` into `out`.
Error ReadWholeFile(const char* path, std::string& out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  char buf[64 * 1024];
  Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal may interrupt read before any byte arrives; nothing is lost, so the read is
      // repeated.
      if (errno == EINTR) continue;
      err = Error::FromErrno("read", path, errno);
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // After a read error `out` still holds the chunks appended before it, so the error must be
  // checked first.
  return err;
}

}  // namespace

void LoadJSON() {
  PrintLine("Load Config '/data/config.json'");
  std::string text;
  if (Error err = ReadWholeFile(kConfigPath, text); !err.ok()) {
    PrintLine("failed read file 'config.json': ", err.text());
    Dead();
  }
  if (Error err = DecodeConfig(text, ConfigData); !err.ok()) {
    PrintLine("failed parse 'config.json': ", err.text());
    Dead();
  }
  PrintLine("Config Loaded.");
}

}  // namespace kelto
