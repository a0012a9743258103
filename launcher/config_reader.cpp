// placeholder, being written
#include "launcher/config_reader.h"
namespace kelto {
Error DecodeConfig(std::string_view, ConfigJSON&) { return Error::Make("not built yet"); }
}  // namespace kelto
