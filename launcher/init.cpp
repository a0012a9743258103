#include "launcher/init.h"

#include <cstdint>

#include "fsops/fsops.h"
#include "fsops/staged_copy.h"
#include "launcher/config/config.h"
#include "launcher/console.h"
#include "launcher/pid1.h"

namespace kelto {

namespace {

// The layout of a data volume and the packaged defaults it is seeded from.
// These paths are fixed: no setting moves them. The configuration is read
// from kConfigPath.
constexpr const char* kConfigSource = "/rel/config.default.json";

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
// Seeded after the configuration has been copied, and before it is put in
// place.
constexpr SeedFile kSeedFiles[] = {
    {"/data/wwwroot/index.html", "/rel/index.default.html"},
    {"/data/frontend/KeltoFrontend", "/rel/KeltoFrontend_linux"},
};

// Lines of an initialisation with a failed step: the step's error follows
// the first; the second takes the place of the line of success.
constexpr const char* kStepFailed = "Failed Initialize Container: ";
constexpr const char* kIncomplete = "Container Initialization Incomplete. Please Check '/data'.";

}  // namespace

void CheckInit() {
  // The configuration file alone marks a volume as initialised. A status
  // query that fails says nothing either way, so the volume is laid out; the
  // steps that cannot work then fail on their own.
  auto [exists, err] = fsops::PathExists(kConfigPath);
  if (exists && err.ok()) return;

  // A lay-out takes as long as the volume is slow: a stop meanwhile is taken
  // at once.
  TakeSignals();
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
  // A start may end at any instant (a stop signal ends it at once, a kill, a
  // power cut), so every file is copied beside its destination and renamed
  // onto it once it is whole and on disk; and the configuration, which marks
  // the volume as laid out, is put in place last. Cut short anywhere, the
  // volume is then either laid out whole or laid out again at the next
  // start. The configuration is still copied first, so that a failure to
  // copy it is the first line told, before the seeded files': the order in
  // which the operator reads the lay-out.
  fsops::StagedCopy config(kConfigPath, kConfigSource);
  step(config.result().err);
  for (const SeedFile& file : kSeedFiles) {
    fsops::StagedCopy copy(file.dst, file.src);
    step(copy.result().err);
    step(copy.Place());
  }
  step(config.Place());
  PrintLine(complete ? "Container Initialized. Please Edit 'config.json'." : kIncomplete);
}

}  // namespace kelto
