// placeholder, being written
#include "launcher/process.h"
namespace kelto {
// A key must hold no '=': "a=b" with "c" gives "a=b=c", which getenv finds under "a".
std::string makeEnvMember(std::string_view key, std::string_view value) {
  std::string s(key); s += '='; s += value; return s;
}
Error StartProcess(const std::string&, const std::vector<std::string>&, ByteWriter&) {
  return Error::Make("not built yet");
}
}  // namespace kelto
