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

// Lines of an initialisation with a failed step: the step's error follows
// the first; the second takes the place of the line of success.
constexpr const char* kStepFailed = "Failed Initialize Container: ";
constexpr const char* kIncomplete = "Container Initialization Incomplete. Please Check '/data'.";

// Copies one packaged default. A destination that this copy created and
// could not fill (a full volume, an unreadable source) is removed again: a
// truncated program or configuration would fail at every later start
// instead of being laid out anew. A destination that was there before is
// left as the copy left it, since what it held cannot be brought back.
Error SeedOne(const SeedFile& file) {
  const fsops::CopyResult copy = fsops::CopyFile(file.dst, file.src);
  if (!copy.err.ok() && copy.created) (void)fsops::RemoveFile(file.dst);
  return copy.err;
}

}  // namespace

void CheckInit() {
  // The configuration file alone marks a volume as initialised. A status
  // query that fails says nothing either way, so the volume is laid out; the
  // steps that cannot work then fail on their own.
  auto [exists, err] = fsops::PathExists(kConfigPath);
  if (exists && err.ok()) return;

  PrintLine("Initializing Container...");
  // Every step is tried, in order, whatever became of the ones before: a
  // half-usable volume is still laid out as far as it goes. Each failure is
  // told, with its path and reason, so the operator knows what to mend.
  bool complete = true;
  auto step = [&complete](const Error& step_err) {
    if (step_err.ok()) return;
    complete = false;
    PrintLine(kStepFailed, step_err.text());
  };
  for (const char* dir : kVolumeDirs) step(fsops::MkDirIfNotExist(dir, kVolumeDirPerm));
  for (const SeedFile& file : kSeedFiles) step(SeedOne(file));
  PrintLine(complete ? "Container Initialized. Please Edit 'config.json'." : kIncomplete);
}

}  // namespace kelto
