// First-run initialisation of the data volume, through the real launcher: the
// layout on an empty volume, a volume left alone, and every way a step can
// fail (each reported, none stopping the others, none blocking).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/e2e/volume_names.h"
#include "tests/support/privileges.h"
#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

const char kStart[] = "Kelto Launcher Start.";
const char kInitializing[] = "Initializing Container...";
const char kInitialized[] = "Container Initialized. Please Edit 'config.json'.";
const char kLoadConfig[] = "Load Config '/data/config.json'";
const char kLoaded[] = "Config Loaded.";
const char kDead[] = "Program Dead By Fatal Error. Please Restart.";
// A step of the initialisation that failed: this, then the step's error.
const char kFailedStep[] = "Failed Initialize Container:  ";
const char kIncomplete[] = "Container Initialization Incomplete. Please Check '/data'.";

const char* const kVolumeDirs[] = {"frontend", "backend", "wwwroot", "logs"};

struct SeedFile {
  const char* dst;  // below /data
  const char* src;  // below /rel
};
const SeedFile kSeedFiles[] = {
    {"config.json", "config.default.json"},
    {"wwwroot/index.html", "index.default.html"},
    {"frontend/KeltoFrontend", "KeltoFrontend_linux"},
};

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Permission, set-ID and sticky bits, not following a last link; -1 when the
// path does not exist.
int ModeOf(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool Exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names, kinds, sizes, modes and modification times of `root` and, when it is
// a directory, of all below it.
std::vector<std::string> Snapshot(const fs::path& root) {
  std::vector<std::string> out;
  auto add = [&out](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    out.push_back(p.string() + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mode) +
                  " " + std::to_string(st.st_mtim.tv_sec) + "." +
                  std::to_string(st.st_mtim.tv_nsec));
  };
  add(root);
  if (!IsDir(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    add(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The first `n` console lines, or all of them when there are fewer.
std::vector<std::string> FirstLines(const LauncherSandbox& sandbox, size_t n) {
  std::vector<std::string> lines = sandbox.Lines();
  if (lines.size() > n) lines.resize(n);
  return lines;
}

TEST(Init, EmptyVolumeIsLaidOutAndLoaded) {
  struct Case {
    mode_t umask;
    int dir_mode;
  };
  for (const Case& c : {Case{022, 0755}, Case{077, 0700}}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask);
    LauncherSandbox sandbox;
    SandboxOptions options;
    options.umask = c.umask;
    sandbox.Start(options);
    ASSERT_TRUE(sandbox.WaitForLine(kLoaded)) << sandbox.Stdout() << sandbox.Stderr();
    EXPECT_EQ(FirstLines(sandbox, 5), (std::vector<std::string>{kStart, kInitializing, kInitialized,
                                                                kLoadConfig, kLoaded}));

    for (const char* dir : kVolumeDirs) {
      SCOPED_TRACE(dir);
      EXPECT_TRUE(IsDir(sandbox.data() / dir));
      EXPECT_EQ(ModeOf(sandbox.data() / dir), c.dir_mode);
    }
    for (const SeedFile& file : kSeedFiles) {
      SCOPED_TRACE(file.dst);
      const fs::path dst = sandbox.data() / file.dst;
      const fs::path src = sandbox.rel() / file.src;
      ASSERT_TRUE(fs::is_regular_file(dst));
      EXPECT_TRUE(ReadFile(dst) == ReadFile(src));
      EXPECT_EQ(ModeOf(dst), ModeOf(src) & ~static_cast<int>(c.umask));
    }
    // The placeholder keeps its execute bits (packaged 0755, less the mask):
    // it is the frontend to run.
    EXPECT_EQ(ModeOf(sandbox.data() / "frontend/KeltoFrontend"), c.dir_mode);
  }
}

TEST(Init, ExistingConfigurationLeavesVolumeUntouched) {
  struct Case {
    const char* name;
    bool as_directory;
    const char* fatal_prefix;
  };
  const Case cases[] = {
      {"invalid file", false, "failed parse 'config.json':  "},
      {"directory", true, "failed read file 'config.json':  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherSandbox sandbox;
    if (c.as_directory) {
      fs::create_directory(sandbox.data() / "config.json");
    } else {
      WriteFile(sandbox.data() / "config.json", "this is not { a configuration", 0600);
    }
    // Part of a volume as an operator may have left it.
    fs::create_directory(sandbox.data() / "wwwroot");
    WriteFile(sandbox.data() / "wwwroot" / "index.html", "my page");
    const std::vector<std::string> before = Snapshot(sandbox.data());

    sandbox.Start();
    ASSERT_TRUE(sandbox.WaitForLine(kDead)) << sandbox.Stdout() << sandbox.Stderr();
    const std::vector<std::string> lines = sandbox.Lines();
    EXPECT_FALSE(Has(lines, kInitializing));
    EXPECT_FALSE(Has(lines, kInitialized));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], kStart);
    EXPECT_EQ(lines[1], kLoadConfig);
    EXPECT_EQ(lines[2].rfind(c.fatal_prefix, 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], kDead);
    EXPECT_EQ(Snapshot(sandbox.data()), before);
  }
}

// The launcher's line after "Load Config" when the configuration is missing.
const char kConfigMissing[] =
    "failed read file 'config.json':  open /data/config.json: no such file or directory";

// Fills /rel as the image does, leaving out the packaged file `skip` (null:
// none). Used with packaged_rel off, which would put every file back.
void FillRel(const LauncherSandbox& sandbox, const char* skip) {
  for (const char* name : {"config.default.json", "index.default.html", "failure.html"}) {
    if (skip != nullptr && std::string(name) == skip) continue;
    std::error_code ec;
    fs::copy_file(PackagedRelDir() / name, sandbox.rel() / name, ec);
    EXPECT_FALSE(ec) << "packaged file " << name << ": " << ec.message();
  }
  if (skip == nullptr || std::string(skip) != "KeltoFrontend_linux") {
    fs::copy_file(FrontendBinary(), sandbox.rel() / "KeltoFrontend_linux");
    ::chmod((sandbox.rel() / "KeltoFrontend_linux").c_str(), 0755);
  }
}

TEST(Init, MissingPackagedFileIsReportedAndLeavesOnlyItsDestinationOut) {
  for (const SeedFile& missing : kSeedFiles) {
    SCOPED_TRACE(missing.src);
    LauncherSandbox sandbox;
    FillRel(sandbox, missing.src);
    SandboxOptions options;
    options.packaged_rel = false;
    sandbox.Start(options);
    // Without the configuration the load that follows is fatal.
    const bool config_missing = std::string(missing.dst) == "config.json";
    const char* const after_load = config_missing ? kConfigMissing : kLoaded;
    ASSERT_TRUE(sandbox.WaitForLine(after_load)) << sandbox.Stdout() << sandbox.Stderr();
    EXPECT_EQ(FirstLines(sandbox, 6),
              (std::vector<std::string>{kStart, kInitializing,
                                        kFailedStep + std::string("open /rel/") + missing.src +
                                            ": no such file or directory",
                                        kIncomplete, kLoadConfig, after_load}));
    if (config_missing) {
      EXPECT_TRUE(sandbox.WaitForLine(kDead)) << sandbox.Stdout();
    }

    for (const char* dir : kVolumeDirs) EXPECT_TRUE(IsDir(sandbox.data() / dir)) << dir;
    for (const SeedFile& file : kSeedFiles) {
      SCOPED_TRACE(file.dst);
      const fs::path dst = sandbox.data() / file.dst;
      if (&file == &missing) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dst)));
      } else {
        ASSERT_TRUE(fs::is_regular_file(dst));
        EXPECT_TRUE(ReadFile(dst) == ReadFile(sandbox.rel() / file.src));
      }
    }
  }
}

// The log directory cannot be made where a file stands: that step is
// reported, the file stays as it is, and the other steps proceed.
TEST(Init, RegularFileAtLogsIsReportedStaysAndTheRestProceeds) {
  LauncherSandbox sandbox;
  WriteFile(sandbox.data() / "logs", "not a directory", 0640);
  const std::vector<std::string> before = Snapshot(sandbox.data() / "logs");
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine(kLoaded)) << sandbox.Stdout() << sandbox.Stderr();
  EXPECT_EQ(
      FirstLines(sandbox, 6),
      (std::vector<std::string>{kStart, kInitializing,
                                kFailedStep + std::string("mkdir /data/logs/: not a directory"),
                                kIncomplete, kLoadConfig, kLoaded}));
  EXPECT_EQ(Snapshot(sandbox.data() / "logs"), before);
  EXPECT_EQ(ReadFile(sandbox.data() / "logs"), "not a directory");
  for (const char* dir : {"frontend", "backend", "wwwroot"}) {
    EXPECT_TRUE(IsDir(sandbox.data() / dir)) << dir;
  }
  for (const SeedFile& file : kSeedFiles) {
    SCOPED_TRACE(file.dst);
    EXPECT_TRUE(ReadFile(sandbox.data() / file.dst) == ReadFile(sandbox.rel() / file.src));
  }
}

// A volume the launcher may not write to (run as another user than the
// volume's owner): every step that fails says so, and the closing line says
// that the volume is not ready.
TEST(Init, VolumeThatCannotBeWrittenReportsEveryFailedStep) {
  struct Case {
    const char* what;
    mode_t data_mode;
    std::vector<std::string> failures;  // the errors, in the order of the steps
  };
  const Case cases[] = {
      {"not searchable",
       0,
       {"mkdir /data/frontend/: permission denied", "mkdir /data/backend/: permission denied",
        "mkdir /data/wwwroot/: permission denied", "mkdir /data/logs/: permission denied",
        "open /data/config.json: permission denied",
        "open /data/wwwroot/index.html: permission denied",
        "open /data/frontend/KeltoFrontend: permission denied"}},
      {"read-only",
       0555,
       {"mkdir /data/frontend/: permission denied", "mkdir /data/backend/: permission denied",
        "mkdir /data/wwwroot/: permission denied", "mkdir /data/logs/: permission denied",
        "open /data/config.json: permission denied",
        "open /data/wwwroot/index.html: no such file or directory",
        "open /data/frontend/KeltoFrontend: no such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LauncherSandbox sandbox;
    ASSERT_EQ(::chmod(sandbox.data().c_str(), c.data_mode), 0);
    SandboxOptions options;
    // Without capabilities root, too, is held by the volume's mode.
    options.drop_capabilities = true;
    sandbox.Start(options);
    ASSERT_TRUE(sandbox.WaitForLine(kDead)) << sandbox.Stdout() << sandbox.Stderr();
    std::vector<std::string> expected{kStart, kInitializing};
    for (const std::string& failure : c.failures) expected.push_back(kFailedStep + failure);
    expected.insert(
        expected.end(),
        {kIncomplete, kLoadConfig,
         "failed read file 'config.json':  open /data/config.json: " +
             std::string(c.data_mode == 0 ? "permission denied" : "no such file or directory"),
         kDead});
    EXPECT_EQ(FirstLines(sandbox, expected.size()), expected);
    EXPECT_FALSE(Has(sandbox.Lines(), kInitialized));
    ASSERT_EQ(::chmod(sandbox.data().c_str(), 0755), 0);
    EXPECT_TRUE(fs::is_empty(sandbox.data()));
  }
}

// A volume too small for the placeholder program: the copy that ends short
// is reported and leaves no truncated program behind, so the frontend is
// reported missing instead of crashing at every start.
TEST(Init, FullVolumeLeavesNoTruncatedCopy) {
  LauncherSandbox sandbox;
  SandboxOptions options;
  // Three pages: the configuration and the page fit, the program does not.
  options.tmpfs = {{3 * 4096, "/data"}};
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart."))
      << sandbox.Stdout() << sandbox.Stderr();
  EXPECT_EQ(FirstLines(sandbox, 10),
            (std::vector<std::string>{
                kStart, kInitializing,
                kFailedStep + std::string("write /data/frontend/KeltoFrontend: no space left on "
                                          "device"),
                kIncomplete, kLoadConfig, kLoaded, "frontend entrypoint not exists",
                "Backend Not Enable.", "Launcher Sleeping.", "All Task Stopped. Please Restart."}));
  EXPECT_FALSE(Exists(sandbox.InsidePath("/data/frontend/KeltoFrontend")));
  EXPECT_TRUE(IsDir(sandbox.InsidePath("/data/frontend")));
  EXPECT_TRUE(ReadFile(sandbox.InsidePath("/data/config.json")) ==
              ReadFile(sandbox.rel() / "config.default.json"));
  EXPECT_TRUE(ReadFile(sandbox.InsidePath("/data/wwwroot/index.html")) ==
              ReadFile(sandbox.rel() / "index.default.html"));
}

// A FIFO where the page goes has no reader: the copy is refused at once
// instead of waiting for one, and the FIFO stays.
TEST(Init, FifoDestinationDoesNotBlock) {
  LauncherSandbox sandbox;
  fs::create_directory(sandbox.data() / "wwwroot");
  const fs::path fifo = sandbox.data() / "wwwroot" / "index.html";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine(kLoaded)) << sandbox.Stdout() << sandbox.Stderr();
  EXPECT_EQ(FirstLines(sandbox, 6),
            (std::vector<std::string>{
                kStart, kInitializing,
                kFailedStep + std::string("open /data/wwwroot/index.html: no such device or "
                                          "address"),
                kIncomplete, kLoadConfig, kLoaded}));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  EXPECT_TRUE(ReadFile(sandbox.data() / "frontend" / "KeltoFrontend") ==
              ReadFile(sandbox.rel() / "KeltoFrontend_linux"));
}

// Removing the configuration from a volume in use starts initialisation
// again: the three destinations are written anew from /rel, everything else
// stays as it was.
TEST(Init, VolumeWithoutConfigurationIsSeededAgain) {
  LauncherSandbox sandbox;
  const fs::path data = sandbox.data();
  fs::create_directories(data / "frontend");
  fs::create_directories(data / "backend");
  fs::create_directories(data / "wwwroot" / "img");
  fs::create_directories(data / "logs");
  ::chmod((data / "backend").c_str(), 0700);
  WriteFile(data / "backend" / "server", "#!/bin/sh\n", 0700);
  WriteFile(data / "wwwroot" / "img" / "logo.png", "png");
  // An edited page far longer than the packaged one, and a replaced program.
  WriteFile(data / "wwwroot" / "index.html", std::string(64 * 1024, 'e'), 0600);
  WriteFile(data / "frontend" / "KeltoFrontend", "#!/bin/sh\necho mine\n", 0700);
  // The frontend that runs afterwards writes below /data/logs, so that
  // directory is left out.
  auto untouched = [&data] {
    std::vector<std::string> all = Snapshot(data / "backend");
    for (std::string& entry : Snapshot(data / "wwwroot" / "img")) all.push_back(entry);
    return all;
  };
  const std::vector<std::string> untouched_before = untouched();

  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine(kLoaded)) << sandbox.Stdout() << sandbox.Stderr();
  EXPECT_EQ(FirstLines(sandbox, 3),
            (std::vector<std::string>{kStart, kInitializing, kInitialized}));
  for (const SeedFile& file : kSeedFiles) {
    SCOPED_TRACE(file.dst);
    EXPECT_TRUE(ReadFile(data / file.dst) == ReadFile(sandbox.rel() / file.src));
  }
  // Existing destinations keep their own modes.
  EXPECT_EQ(ModeOf(data / "wwwroot" / "index.html"), 0600);
  EXPECT_EQ(ModeOf(data / "frontend" / "KeltoFrontend"), 0700);
  EXPECT_EQ(untouched(), untouched_before);
}

// Laid out again, a destination keeps the owner it had, though the copy
// that replaces it is a new file.
TEST(Init, VolumeSeededAgainKeepsEachDestinationsOwner) {
  LauncherSandbox sandbox;
  const fs::path data = sandbox.data();
  const TestOwner owner = OwnerOrSelf(4321, 4322);
  WriteFile(data / "wwwroot" / "index.html", "an edited page", 0640);
  WriteFile(data / "frontend" / "KeltoFrontend", "#!/bin/sh\necho mine\n", 0750);
  for (const char* dst : {"wwwroot/index.html", "frontend/KeltoFrontend"}) {
    ASSERT_EQ(::chown((data / dst).c_str(), owner.uid, owner.gid), 0) << dst;
  }
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine(kLoaded)) << sandbox.Stdout() << sandbox.Stderr();
  EXPECT_EQ(FirstLines(sandbox, 3),
            (std::vector<std::string>{kStart, kInitializing, kInitialized}));
  for (const char* dst : {"wwwroot/index.html", "frontend/KeltoFrontend"}) {
    SCOPED_TRACE(dst);
    struct stat st {};
    ASSERT_EQ(::lstat((data / dst).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner.uid);
    EXPECT_EQ(st.st_gid, owner.gid);
  }
  EXPECT_EQ(ModeOf(data / "wwwroot" / "index.html"), 0640);
  EXPECT_EQ(ModeOf(data / "frontend" / "KeltoFrontend"), 0750);
  EXPECT_TRUE(ReadFile(data / "wwwroot" / "index.html") ==
              ReadFile(sandbox.rel() / "index.default.html"));
  if (!owner.as_asked) GTEST_SKIP() << kOwnerChangeNeedsChown;
}

// Waits for the line that follows "Load Config": the outcome of the load.
bool WaitForTheLoad(LauncherSandbox& sandbox) {
  if (!sandbox.WaitForLine(kLoadConfig)) return false;
  const std::vector<std::string> lines = sandbox.Lines();
  const size_t at = std::find(lines.begin(), lines.end(), kLoadConfig) - lines.begin();
  return sandbox.WaitForLineCount(at + 2);
}

// Something at a staging name that the launcher may not remove (a
// folder, another user's file in a sticky folder) is left as it is, and
// the lay-out goes on under another name: the volume is laid out whole.
TEST(Init, WhatLiesAtAStagingNameDoesNotBlockTheLayOut) {
  struct Case {
    const char* name;
    const char* blocker;  // below /data
    bool folder;          // else a file of another user in a sticky /data
  };
  const Case cases[] = {
      {"folder at the configuration's", ".config.json.kelto-tmp", true},
      {"folder at the page's", "wwwroot/.index.html.kelto-tmp", true},
      {"folder at the program's", "frontend/.KeltoFrontend.kelto-tmp", true},
      {"another user's file in a sticky /data", ".config.json.kelto-tmp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherSandbox sandbox;
    const fs::path blocker = sandbox.data() / c.blocker;
    SandboxOptions options;
    if (c.folder) {
      fs::create_directories(blocker);
      WriteFile(blocker / "kept", "an operator's");
    } else {
      const TestOwner volume = OwnerOrSelf(4321, 4321);
      const TestOwner other = OwnerOrSelf(4322, 4322);
      if (!volume.as_asked) GTEST_SKIP() << kOwnerChangeNeedsChown;
      WriteFile(blocker, "left by a start as another user");
      ASSERT_EQ(::chown(blocker.c_str(), other.uid, other.gid), 0);
      ASSERT_EQ(::chown(sandbox.data().c_str(), volume.uid, volume.gid), 0);
      ASSERT_EQ(::chmod(sandbox.data().c_str(), 01777), 0);
      // Root that may not remove another user's file from a sticky folder.
      options.drop_capabilities = true;
    }
    const std::vector<std::string> before = Snapshot(blocker);
    sandbox.Start(options);
    ASSERT_TRUE(WaitForTheLoad(sandbox)) << sandbox.Stdout() << sandbox.Stderr();
    EXPECT_EQ(FirstLines(sandbox, 5), (std::vector<std::string>{kStart, kInitializing, kInitialized,
                                                                kLoadConfig, kLoaded}));
    for (const SeedFile& file : kSeedFiles) {
      SCOPED_TRACE(file.dst);
      EXPECT_TRUE(ReadFile(sandbox.data() / file.dst) == ReadFile(sandbox.rel() / file.src));
    }
    EXPECT_EQ(Snapshot(blocker), before);
    // Nothing else is left beside the destinations.
    std::vector<std::string> names = NamesBelow(sandbox.data());
    std::erase_if(names, [&](const std::string& name) { return name.rfind(c.blocker, 0) == 0; });
    EXPECT_EQ(names, kLaidOutNames);
  }
}

// A destination that is a link out of the volume is laid out through the
// link, and nothing but the copy's own staging file is ever removed: the
// operator's file beside the link's target, at the name the copy would
// stage under, stays.
TEST(Init, LayOutThroughALinkRemovesNothingOfTheOperators) {
  LauncherSandbox sandbox;
  TempDir outside;
  WriteFile(outside / "page.html", "the operator's page", 0644);
  WriteFile(outside / ".page.html.kelto-tmp", "the operator's own file", 0600);
  fs::create_directories(sandbox.data() / "wwwroot");
  fs::create_symlink("/outside/page.html", sandbox.data() / "wwwroot" / "index.html");
  SandboxOptions options;
  options.binds = {{outside.path(), "/outside"}};
  sandbox.Start(options);
  ASSERT_TRUE(WaitForTheLoad(sandbox)) << sandbox.Stdout() << sandbox.Stderr();
  EXPECT_EQ(FirstLines(sandbox, 3),
            (std::vector<std::string>{kStart, kInitializing, kInitialized}));
  EXPECT_TRUE(fs::is_symlink(sandbox.data() / "wwwroot" / "index.html"));
  EXPECT_TRUE(ReadFile(outside / "page.html") == ReadFile(sandbox.rel() / "index.default.html"));
  ASSERT_TRUE(Exists(outside / ".page.html.kelto-tmp"));
  EXPECT_EQ(ReadFile(outside / ".page.html.kelto-tmp"), "the operator's own file");
  EXPECT_EQ(ModeOf(outside / ".page.html.kelto-tmp"), 0600);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outside.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".page.html.kelto-tmp", "page.html"}));
}

// A packaged file that the launcher reads through a FIFO, so that a test
// knows how far the copy has come: the launcher gets only what the test
// has fed it.
class FedSource {
 public:
  explicit FedSource(fs::path path) : path_(std::move(path)) {}
  ~FedSource() {
    if (fd_ >= 0) ::close(fd_);
  }
  FedSource(const FedSource&) = delete;
  FedSource& operator=(const FedSource&) = delete;

  // Waits for the launcher to open the FIFO; false when it did not in time.
  bool Open(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while ((fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      if (errno != ENXIO || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    // From now on each write waits for the launcher to take the bytes.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return true;
  }

  // Writes all of `bytes`; false when the launcher stopped reading.
  bool Feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// The sum of the sizes of the regular files in `dir` (not below it): how
// much of a copy into that folder has been written, under whatever name.
uintmax_t BytesIn(const fs::path& dir) {
  uintmax_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  }
  return total;
}

// A packaged file some mebibytes long: the page as packaged followed by
// more text, or the placeholder program followed by bytes that its loader
// never reads, so both still do their job whole.
std::string LargePackaged(const SeedFile& file) {
  std::string content = std::string(file.src) == "KeltoFrontend_linux"
                            ? ReadFile(FrontendBinary())
                            : ReadFile(PackagedRelDir() / file.src);
  content.reserve(content.size() + (8 << 20));
  for (unsigned line = 0; content.size() < (8u << 20); ++line) {
    content += "<!-- filler line " + std::to_string(line) + " -->\n";
  }
  return content;
}

// A stop and a kill while the first start copies a packaged file leave a
// volume that is not marked as laid out, and the next start lays it out
// whole: nothing truncated stays behind, under its own name or any other.
TEST(Init, StopOrKillDuringTheCopiesIsLaidOutWholeAtTheNextStart) {
  ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    int signo;
    int status;
    const SeedFile& file;
  };
  const Case cases[] = {
      {SIGTERM, 128 + SIGTERM, kSeedFiles[1]},
      {SIGKILL, 128 + SIGKILL, kSeedFiles[1]},
      {SIGTERM, 128 + SIGTERM, kSeedFiles[2]},
      {SIGKILL, 128 + SIGKILL, kSeedFiles[2]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.file.src << ", signal " << c.signo);
    const std::string content = LargePackaged(c.file);
    const bool program = std::string(c.file.src) == "KeltoFrontend_linux";
    const mode_t mode = program ? 0755 : 0644;
    const fs::path dst_dir = fs::path(c.file.dst).parent_path();

    LauncherSandbox first;
    FillRel(first, c.file.src);
    const fs::path source = first.rel() / c.file.src;
    ASSERT_EQ(::mkfifo(source.c_str(), mode), 0) << std::strerror(errno);
    FedSource fed(source);
    SandboxOptions options;
    options.packaged_rel = false;
    first.Start(options);
    ASSERT_TRUE(fed.Open(10s)) << first.Stdout() << first.Stderr();
    // Half the file, of which the launcher has written all it was given:
    // the copy is under way and waits for the rest.
    const size_t half = (program ? ReadFile(FrontendBinary()).size() : content.size()) / 2;
    ASSERT_TRUE(fed.Feed(std::string_view(content).substr(0, half)));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (BytesIn(first.data() / dst_dir) < half && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(BytesIn(first.data() / dst_dir), half) << first.Stdout();
    first.Signal(c.signo);
    ASSERT_EQ(first.WaitExit(10s), c.status) << first.Stdout() << first.Stderr();
    const std::vector<std::string> lines = first.Lines();
    EXPECT_FALSE(Has(lines, kInitialized));
    EXPECT_FALSE(Has(lines, kIncomplete));
    if (c.signo == SIGTERM) {
      EXPECT_TRUE(Has(lines, "Launcher Stopping By Signal: terminated."));
    }
    // Not marked as laid out, so the next start lays it out again.
    EXPECT_FALSE(Exists(first.data() / "config.json"));

    // The next start, on the same volume, with the packaged file whole.
    ASSERT_EQ(::unlink(source.c_str()), 0);
    WriteFile(source, content, mode);
    LauncherSandbox next;
    options.binds = {{first.data(), "/data"}, {first.rel(), "/rel"}};
    next.Start(options);
    ASSERT_TRUE(next.WaitForLine("All Task Stopped. Please Restart."))
        << next.Stdout() << next.Stderr();
    EXPECT_EQ(FirstLines(next, 8),
              (std::vector<std::string>{kStart, kInitializing, kInitialized, kLoadConfig, kLoaded,
                                        "Backend Not Enable.", "Launcher Sleeping.",
                                        "All Task Stopped. Please Restart."}));
    for (const SeedFile& file : kSeedFiles) {
      SCOPED_TRACE(file.dst);
      EXPECT_TRUE(ReadFile(first.data() / file.dst) == ReadFile(first.rel() / file.src));
      EXPECT_EQ(ModeOf(first.data() / file.dst), ModeOf(first.rel() / file.src) & ~022);
    }
    EXPECT_EQ(NamesBelow(first.data()), kLaidOutNames);
    // The placeholder ran whole: its line is in its log.
    EXPECT_NE(ReadFile(first.data() / "logs/frontend.log").find("Kelto Frontend Start..."),
              std::string::npos);
  }
}

}  // namespace
}  // namespace kelto::testing
