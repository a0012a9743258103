#include "launcher/init.h"

#include <cstdint>

#include "fsops/fsops.h"
#include "launcher/console.h"

namespace kelto {

namespace {

// The layout of a data volume and the packaged defaults it is seeded from.
// These paths are fixed: no setting moves them.
constexpr const char* kConfigPath = "/data/config.json";

// Directory paths carry the trailing slash with which they are created.
constexpr const char* kVolumeDirs[] = {
    "/data/frontend/",
    "/data/backend/",
    "/data/wwwroot/",
    "/data/logs/",
};
constexpr uint32_t kVolumeDirPerm = 0777;

struct SeedFile {
  const char* dst;
  const char* src;
};
constexpr SeedFile kSeedFiles[] = {
    {kConfigPath, "/rel/config.default.json"},
    {"/data/wwwroot/index.html", "/rel/index.default.html"},
    {"/data/frontend/KeltoFrontend", "/rel/KeltoFrontend_linux"},
};

}  // namespace

void CheckInit() {
  // The configuration file alone marks a volume as initialised. A status
  // query that fails says nothing either way, so the volume is laid out; the
  // steps that cannot work then fail on their own.
  auto [exists, err] = fsops::PathExists(kConfigPath);
  if (exists && err.ok()) return;

  PrintLine("Initializing Container...");
  // No step's outcome is looked at: a half-usable volume is still laid out as
  // far as it goes, and a missing configuration surfaces when it is loaded.
  for (const char* dir : kVolumeDirs) (void)fsops::MkDirIfNotExist(dir, kVolumeDirPerm);
  for (const SeedFile& file : kSeedFiles) (void)fsops::CopyFile(file.dst, file.src);
  PrintLine("Container Initialized. Please Edit 'config.json'.");
}

}  // namespace kelto
