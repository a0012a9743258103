#include "launcher/child_runner/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fsops/path_check.h"
#include "fsops/unique_fd.h"
#include "launcher/child_runner/child_end.h"
#include "launcher/child_runner/child_relay.h"
#include "launcher/child_runner/child_table.h"
#include "launcher/child_runner/program_lookup.h"

namespace kelto {

namespace {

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

// The system takes C strings: a NUL would cut a text short and run
// something else than configured, so such a run is refused as the system
// refuses a bad argument.
Error CheckCStrings(const std::string& program, const std::vector<std::string>& env) {
  if (Error err = fsops::CheckPath("fork/exec", program); !err.ok()) return err;
  for (const std::string& e : env) {
    if (fsops::HasNul(e)) return fsops::InvalidPath("fork/exec", program);
  }
  return Error();
}

// The run's standard input and the pipe of its output, each above 2.
struct RunDescriptors {
  fsops::UniqueFd devnull;
  fsops::UniqueFd read_end;
  fsops::UniqueFd write_end;
};

Error OpenRunDescriptors(RunDescriptors* fds) {
  fds->devnull = fsops::UniqueFd(AboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!fds->devnull.valid()) return Error::FromErrno("open", "/dev/null", errno);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error::FromErrno("pipe2", "", errno);
  fds->read_end = fsops::UniqueFd(AboveStdio(ends[0]));
  const int read_err = errno;
  fds->write_end = fsops::UniqueFd(AboveStdio(ends[1]));
  if (!fds->read_end.valid()) return Error::FromErrno("pipe2", "", read_err);
  if (!fds->write_end.valid()) return Error::FromErrno("pipe2", "", errno);
  return Error();
}

}  // namespace

std::string makeEnvMember(std::string_view key, std::string_view value) {
  std::string member;
  member.reserve(key.size() + 1 + value.size());
  member += key;
  member += '=';
  member += value;
  return member;
}

SpawnedProcess::~SpawnedProcess() { Abandon(); }

SpawnedProcess::SpawnedProcess(SpawnedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), output_(std::move(other.output_)) {}

SpawnedProcess& SpawnedProcess::operator=(SpawnedProcess&& other) noexcept {
  if (this != &other) {
    Abandon();
    pid_ = std::exchange(other.pid_, 0);
    output_ = std::move(other.output_);
  }
  return *this;
}

void SpawnedProcess::Abandon() {
  output_.Close();
  if (pid_ != 0) Children().Kill(pid_);
  pid_ = 0;
}

Error SpawnProcess(const std::string& entry, const std::vector<std::string>& runenv,
                   const ChildStop& stop, SpawnedProcess* spawned) {
  // Prepare the run.
  ProgramPath program = LookupProgram(entry);
  if (!program.err.ok()) return program.err;
  std::vector<std::string> env = MergeDuplicates(runenv);
  if (Error err = CheckCStrings(program.path, env); !err.ok()) return err;
  RunDescriptors fds;
  if (Error err = OpenRunDescriptors(&fds); !err.ok()) return err;

  // A launcher that takes its signals passes them on to a service as its
  // whole process group, so that the workers of a wrapper get the stop
  // signal too; one that could not (no thread for it) ends at once on a
  // stop signal and leaves the child in its own group, where a terminal's
  // Ctrl-C reaches it as it reaches the launcher.
  const ChildSetup setup{fds.devnull.get(), fds.write_end.get(), Children().Reaping()};

  // What can fail to allocate is made before the child exists.
  std::string arg0 = entry;
  char* argv[] = {arg0.data(), nullptr};
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = Children().Spawn(&pid, program.path.c_str(), argv, envp.data(), setup, stop);
  // The child has its own copies: the stream now ends when the child, and
  // everything that inherited them from it, has closed them.
  fds.write_end.Close();
  fds.devnull.Close();
  if (rc != 0) return Error::FromErrno("fork/exec", program.path, rc);
  *spawned = SpawnedProcess();
  spawned->pid_ = pid;
  spawned->output_ = std::move(fds.read_end);
  return Error();
}

Error FinishProcess(SpawnedProcess& spawned, ByteWriter& logger) {
  // The output is read on this thread (until then the pipe holds what the
  // child writes), so no thread of its own is made for it; the child is
  // collected once the stream has ended: every byte reaches the writer
  // before the caller hears of the end. The reaper has the child's status
  // by then, should it end long before its stream.
  RelayOutput(std::move(spawned.output_), logger);
  const pid_t pid = std::exchange(spawned.pid_, 0);
  ChildEnd end = Children().Wait(pid);
  Children().EndRun(pid);
  if (!end.err.ok()) return end.err;
  return ChildEndError(end.status);
}

Error StartProcess(const std::string& entry, const std::vector<std::string>& runenv,
                   ByteWriter& logger, const ChildStop& stop) {
  SpawnedProcess spawned;
  if (Error err = SpawnProcess(entry, runenv, stop, &spawned); !err.ok()) return err;
  return FinishProcess(spawned, logger);
}

}  // namespace kelto
