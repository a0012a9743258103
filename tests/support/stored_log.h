// What a service's log files hold, read back as the operator would: the
// backups of the active file in the order of their names (which is the
// order of their stamps), each decompressed when it is a .gz, then the
// active file.
#pragma once

#include <filesystem>
#include <string>

namespace kelto::testing {

// The whole decompressed content of `compressed`; false when it is not one
// complete, valid gzip member.
bool Gunzip(const std::string& compressed, std::string* out);

struct StoredLog {
  std::string bytes;  // the backups in order, then the active file
  int backups = 0;    // counting a backup and its compressed twin once
  std::string error;  // empty, or why the files are not a valid log
};

// Reads the log whose active file is `active` (".../frontend.log"): every
// file in its folder named as one of its backups ("frontend-" ... ".log",
// with or without ".gz"). The error tells of a .gz that is not complete, of
// a backup and its twin that differ, and of a file that cannot be read. A
// missing active file reads as empty.
StoredLog ReadStoredLog(const std::filesystem::path& active);

}  // namespace kelto::testing
