// placeholder, being written
#include "launcher/failure_server/failure_server.h"
namespace kelto {
std::string FailureListen;
std::string FailureWebpage;
Error FailureServer() { return Error::Make("not built yet"); }
}  // namespace kelto
