// placeholder, being written
#include "launcher/pid1.h"
namespace kelto {
void InitPid1(RunningServices&) {}
bool ShutdownRequested() { return false; }
}  // namespace kelto
