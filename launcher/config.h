// The launcher's configuration: the records of "/data/config.json" and the
// one loaded copy, ConfigData.
#pragma once

#include <cstdint>
#include <string>

namespace kelto {

struct ShellLogJSON {
  std::string FileName;       // "file"
  int32_t MaxSize = 0;        // "max_size", megabytes
  int32_t MaxAge = 0;         // "max_age", days
  int32_t MaxBackups = 0;     // "max_backups"
  bool UseLocalTime = false;  // "use_local_time"
  bool Compress = false;      // "compress_history"
};

struct BackendProxyJSON {
  std::string Prefix;      // "prefix"
  std::string ProxyTaret;  // "target"
};

struct FrontendJSON {
  bool Enable = false;            // "enable"
  std::string EntryPoint;         // "entry"
  std::string ListenAddr;         // "listen"
  std::string WWWRoot;            // "wwwroot"
  BackendProxyJSON BackendProxy;  // "backend_proxy"
  ShellLogJSON ShellLog;          // "shell_log"
};

struct BackendJSON {
  bool Enable = false;     // "enable"
  std::string EntryPoint;  // "entry"
  std::string ListenAddr;  // "listen"
  ShellLogJSON ShellLog;   // "shell_log"
};

struct ConfigJSON {
  FrontendJSON Frontend;  // "frontend"
  BackendJSON Backend;    // "backend"
};

// The one configuration of the launcher. All zero at start; written only by
// LoadJSON on the main thread before any service task exists, and only read
// afterwards, so readers take no lock.
extern ConfigJSON ConfigData;

// Prints "Load Config '/data/config.json'", reads and decodes the file into
// ConfigData and prints "Config Loaded.". On a read or decode error prints the
// error line and calls Dead, so it returns only after a successful load.
void LoadJSON();

}  // namespace kelto
