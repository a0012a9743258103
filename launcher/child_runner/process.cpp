#include "launcher/child_runner/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "launcher/child_runner/child_end.h"
#include "launcher/child_runner/child_relay.h"
#include "launcher/child_runner/child_table.h"
#include "launcher/child_runner/program_lookup.h"
#include "launcher/exception_text.h"

namespace kelto {

namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A descriptor of the run, close-on-exec, moved above 2 when it landed on a
// standard descriptor that the launcher was started without: the child's
// dup2 onto 0, 1 and 2 must not overwrite one of the run's own descriptors.
// Returns -1 with errno set on failure (the original is closed then too).
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// The environment list as the child gets it: when two entries have the same
// name (the text before the first "="), the later entry's text takes the
// earlier one's place and the later position is dropped. Entries without "="
// are passed on as they are.
std::vector<std::string> MergeDuplicates(const std::vector<std::string>& runenv) {
  std::vector<std::string> merged;
  merged.reserve(runenv.size());
  std::unordered_map<std::string_view, size_t> position;
  for (const std::string& entry : runenv) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      merged.push_back(entry);
      continue;
    }
    auto [it, fresh] = position.try_emplace(std::string_view(entry).substr(0, eq), merged.size());
    if (fresh) {
      merged.push_back(entry);
    } else {
      merged[it->second] = entry;
    }
  }
  return merged;
}

bool HoldsZeroByte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The attributes and descriptor actions of a child: every signal at its
// default disposition and none blocked, whatever the launcher ignores or
// blocks for itself; descriptor 0 from `stdin_fd`, 1 and 2 both `output_fd`,
// every other descriptor closed (also those the launcher inherited without
// close-on-exec); with `own_group`, the leader of a new process group.
class SpawnSettings {
 public:
  SpawnSettings(int stdin_fd, int output_fd, bool own_group) {
    if ((err_ = ::posix_spawn_file_actions_init(&actions_)) != 0) return;
    actions_ready_ = true;
    if ((err_ = ::posix_spawnattr_init(&attr_)) != 0) return;
    attr_ready_ = true;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Each step only while the ones before it succeeded; err_ keeps the first failure.
    if (!err_) err_ = ::posix_spawn_file_actions_adddup2(&actions_, stdin_fd, 0);
    if (!err_) err_ = ::posix_spawn_file_actions_adddup2(&actions_, output_fd, 1);
    if (!err_) err_ = ::posix_spawn_file_actions_adddup2(&actions_, output_fd, 2);
    if (!err_) err_ = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (!err_) err_ = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (!err_) err_ = ::posix_spawnattr_setsigdefault(&attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      if (!err_) err_ = ::posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (!err_) err_ = ::posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnSettings() {
    if (actions_ready_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ready_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // 0, or the errno value of the step that failed.
  int err() const { return err_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ready_ = false;
  bool attr_ready_ = false;
  int err_ = 0;
};

// Keeps an exception of the writer inside the relay: a write that throws
// counts as one that took nothing, so the relay stops writing and goes on
// draining the pipe, and the run still ends.
class ContainedWriter final : public ByteWriter {
 public:
  explicit ContainedWriter(ByteWriter& inner) : inner_(inner) {}
  WriteResult Write(std::span<const char> data) override {
    try {
      return inner_.Write(data);
    } catch (...) {
      return {};
    }
  }

 private:
  ByteWriter& inner_;
};

}  // namespace

std::string makeEnvMember(std::string_view key, std::string_view value) {
  std::string member;
  member.reserve(key.size() + 1 + value.size());
  member += key;
  member += '=';
  member += value;
  return member;
}

Error StartProcess(const std::string& entry, const std::vector<std::string>& runenv,
                   ByteWriter& logger, const ChildStop& stop) {
  // Prepare the run.
  ProgramPath program = LookupProgram(entry);
  if (!program.err.ok()) return program.err;
  std::vector<std::string> env = MergeDuplicates(runenv);
  // The system takes C strings: a zero byte would cut a text short and run
  // something else than configured, so such a run is refused as the system
  // refuses a bad argument.
  bool zero_byte = HoldsZeroByte(program.path);
  for (const std::string& e : env) zero_byte = zero_byte || HoldsZeroByte(e);
  if (zero_byte) return Error::FromErrno("fork/exec", program.path, EINVAL);

  Fd devnull(AboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (devnull.get() < 0) return Error::FromErrno("open", "/dev/null", errno);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error::FromErrno("pipe2", "", errno);
  Fd read_end(AboveStdio(ends[0]));
  int read_err = errno;
  Fd write_end(AboveStdio(ends[1]));
  if (read_end.get() < 0) return Error::FromErrno("pipe2", "", read_err);
  if (write_end.get() < 0) return Error::FromErrno("pipe2", "", errno);

  // A launcher that takes its signals passes them on to a service as its
  // whole process group, so that the workers of a wrapper get the stop
  // signal too; one that could not (no thread for it) ends at once on a
  // stop signal and leaves the child in its own group, where a terminal's
  // Ctrl-C reaches it as it reaches the launcher.
  SpawnSettings settings(devnull.get(), write_end.get(), Children().Reaping());
  if (settings.err() != 0) return Error::FromErrno("fork/exec", program.path, settings.err());

  // What can fail to allocate is made before the relay starts.
  std::string arg0 = entry;
  char* argv[] = {arg0.data(), nullptr};
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The relay starts before the child: a child whose output had no reader
  // could block on a full pipe for ever. From here the relay owns the read
  // end.
  ContainedWriter writer(logger);
  std::thread relay;
  try {
    relay = std::thread(RelayOutput, read_end.get(), std::ref(writer));
  } catch (const std::exception& e) {
    return Error::Make("start relay: " + ExceptionText(e));
  }
  read_end.release();
  // Should anything below throw, the thread is joined rather than left
  // joinable, which would end the process.
  struct JoinOnExit {
    std::thread& thread;
    ~JoinOnExit() {
      if (thread.joinable()) thread.join();
    }
  } join_relay{relay};

  pid_t pid = 0;
  int rc = Children().Spawn(&pid, program.path.c_str(), settings.actions(), settings.attr(), argv,
                            envp.data(), stop);
  // The child has its own copies: the stream now ends when the child, and
  // everything that inherited them from it, has closed them.
  write_end.Close();
  devnull.Close();
  if (rc != 0) {
    relay.join();
    return Error::FromErrno("fork/exec", program.path, rc);
  }
  ChildEnd end = Children().Wait(pid);
  // Every byte reaches the writer before the caller hears of the end.
  relay.join();
  Children().EndRun(pid);
  if (!end.err.ok()) return end.err;
  return ChildEndError(end.status);
}

}  // namespace kelto
