// Runs one service program as a child process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fsops/error.h"
#include "launcher/child_runner/byte_writer.h"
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
Error StartProcess(const std::string& entry, const std::vector<std::string>& runenv,
                   ByteWriter& logger, const ChildStop& stop = {});

}  // namespace kelto
