// Runs one service program as a child process.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "fsops/error.h"
#include "fsops/unique_fd.h"
#include "fsops/byte_writer.h"
#include "launcher/child_runner/child_stop.h"

namespace kelto {

// "key=value", nothing escaped or checked.
std::string makeEnvMember(std::string_view key, std::string_view value);

// Runs `entry` once: argument zero `entry` and nothing more, exactly the
// environment `runenv`, standard input from /dev/null, standard output and
// standard error one pipe whose bytes are relayed, in reads of at most 32 KiB,
// into `logger`, every other descriptor closed. An entry without "/" is looked
// up in the launcher's own PATH. Blocks until the child has ended and every
// byte of its output has been handed to `logger`. Returns empty when the
// child ended with status 0, otherwise the start error or "exit status N" /
// "signal: ...". When the table of children reaps (once the launcher takes
// its signals), the child leads a process group of its own, which the table
// signals as a whole; `stop` tells the table how the launcher's stop treats
// it.
// Safe to call from several threads at once, each with its own writer.
// Throws nothing but a failed allocation while preparing the run.
// StartProcess is SpawnProcess and then FinishProcess on the same thread.
Error StartProcess(const std::string& entry, const std::vector<std::string>& runenv,
                   ByteWriter& logger, const ChildStop& stop = {});

// A child that SpawnProcess started, whose output waits in its pipe (the
// child blocks once the pipe is full) until FinishProcess takes it. Moving
// it hands the run on; a run dropped unfinished has its child killed (its
// group with it) and collected.
class SpawnedProcess {
 public:
  SpawnedProcess() = default;
  ~SpawnedProcess();
  SpawnedProcess(SpawnedProcess&& other) noexcept;
  SpawnedProcess& operator=(SpawnedProcess&& other) noexcept;

 private:
  friend Error SpawnProcess(const std::string&, const std::vector<std::string>&, const ChildStop&,
                            SpawnedProcess*);
  friend Error FinishProcess(SpawnedProcess&, ByteWriter&);
  void Abandon();

  pid_t pid_ = 0;           // 0: no child
  fsops::UniqueFd output_;  // the pipe's read end
};

// The first half of StartProcess: prepares the run and starts the child,
// returning once it executes the program (or has failed to), without
// reading its output. Empty, with `spawned` holding the child, or the start
// error (`spawned` then holds nothing).
Error SpawnProcess(const std::string& entry, const std::vector<std::string>& runenv,
                   const ChildStop& stop, SpawnedProcess* spawned);

// The second half: relays the child's output into `logger` until its end,
// then collects the child; the result as StartProcess's. REQUIRES:
// `spawned` holds a child. It holds none afterwards.
Error FinishProcess(SpawnedProcess& spawned, ByteWriter& logger);

}  // namespace kelto
