// placeholder, being written
#include "launcher/shell_log/shell_log_writer.h"
namespace kelto {
ShellLogWriter::ShellLogWriter(const ShellLogJSON&) {}
WriteResult ShellLogWriter::Write(std::span<const char>) { return {0, Error::Make("not built yet")}; }
std::string ShellLogWriter::ActivePath() const { return {}; }
}  // namespace kelto
