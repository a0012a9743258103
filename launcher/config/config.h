// The launcher's configuration: the records of "/data/config.json" and the
// one loaded copy, ConfigData.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// How a service is stopped when the launcher stops. Both are checked when
// they are read ("stop_signal" is one of the names the reader knows, and
// "stop_grace_seconds" is from 0 to kMaxStopGraceSeconds); a value that is
// not is a configuration error, so whoever uses them takes them as they are.
//   StopSignal: the signal's number, 0 when not set (the service gets the
//     signal that the launcher got);
//   StopGraceSeconds: empty when not set (the launcher's own grace period).
inline constexpr int32_t kMaxStopGraceSeconds = 3600;

struct FrontendJSON {
  bool Enable = false;                      // "enable"
  std::string EntryPoint;                   // "entry"
  std::string ListenAddr;                   // "listen"
  std::string WWWRoot;                      // "wwwroot"
  BackendProxyJSON BackendProxy;            // "backend_proxy"
  ShellLogJSON ShellLog;                    // "shell_log"
  int StopSignal = 0;                       // "stop_signal"
  std::optional<int32_t> StopGraceSeconds;  // "stop_grace_seconds"
};

struct BackendJSON {
  bool Enable = false;                      // "enable"
  std::string EntryPoint;                   // "entry"
  std::string ListenAddr;                   // "listen"
  ShellLogJSON ShellLog;                    // "shell_log"
  int StopSignal = 0;                       // "stop_signal"
  std::optional<int32_t> StopGraceSeconds;  // "stop_grace_seconds"
};

struct ConfigJSON {
  FrontendJSON Frontend;  // "frontend"
  BackendJSON Backend;    // "backend"
};

// The most bytes "/data/config.json" may hold: 1 MiB. A configuration is a
// few settings of two services (the packaged one is under 1 KiB; with every
// text a path of the system's longest, 4 KiB, it would be under 64 KiB), so
// no real one comes near it, while a larger file, or an endless one such as
// /dev/zero, is refused before it can take the memory of a small container.
inline constexpr size_t kMaxConfigSize = 1024 * 1024;

// Where the configuration is read from.
inline constexpr char kConfigPath[] = "/data/config.json";

// The one configuration of the launcher. All zero at start; written only by
// the lifecycle's LoadJSON on the main thread before any service task
// exists, and only read afterwards, so readers take no lock.
extern ConfigJSON ConfigData;

}  // namespace kelto
