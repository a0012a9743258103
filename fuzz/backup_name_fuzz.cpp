// Fuzzes the backup name recogniser: every name is either rejected or read
// as a time that formats back to the very stamp in the name (a single-digit
// hour comes back with two digits).
//
// The first input byte picks the active file's stem and extension; the rest
// is the name. Built with: clang++ -std=c++20 -fsanitize=fuzzer,address,undefined
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "launcher/shell_log/backup_name.h"

namespace {

struct ActiveFile {
  std::string_view stem;
  std::string_view ext;
};

constexpr ActiveFile kActiveFiles[] = {
    {"frontend", ".log"}, {"backend", ""}, {"web.out", ".txt"}, {"x", ".gz"}, {"", ""},
};

// The stamp as the writer would have written it: the hour with two digits.
std::string Canonical(std::string_view stamp) {
  std::string s(stamp);
  if (s.size() == kelto::shell_log::kStampLength - 1) s.insert(11, "0");
  return s;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::shell_log;
  if (size == 0) return 0;
  const ActiveFile& active = kActiveFiles[data[0] % std::size(kActiveFiles)];
  const std::string_view name(reinterpret_cast<const char*>(data + 1), size - 1);

  if (const auto match = ParseBackupName(name, active.stem, active.ext, false)) {
    const size_t ending = active.ext.size() + (match->compressed ? 3 : 0);
    Check(name.size() >= active.stem.size() + 1 + ending);
    const std::string_view stamp =
        name.substr(active.stem.size() + 1, name.size() - active.stem.size() - 1 - ending);
    Check(FormatStamp(match->stamp, false) == Canonical(stamp));
    Check(!match->compressed || name.substr(name.size() - 3) == ".gz");
  }
  // The stamp reader alone, on the whole name.
  if (const auto t = ParseStamp(name, false)) {
    Check(FormatStamp(*t, false) == Canonical(name));
    Check(ParseStamp(FormatStamp(*t, false), false) == t);
  }
  return 0;
}
