// placeholder, being written
#include "launcher/init.h"
namespace kelto {
void CheckInit() {}
}  // namespace kelto
