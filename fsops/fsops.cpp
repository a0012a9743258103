// placeholder, being written
#include "fsops/fsops.h"
namespace kelto::fsops {
std::pair<bool, Error> PathExists(const std::string&) { return {false, Error::Make("not built yet")}; }
CopyResult CopyFile(const std::string&, const std::string&) { return {0, Error::Make("not built yet")}; }
Error MkDirIfNotExist(const std::string&, uint32_t) { return Error::Make("not built yet"); }
}  // namespace kelto::fsops
