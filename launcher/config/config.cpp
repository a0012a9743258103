#include "launcher/config/config.h"

namespace kelto {

ConfigJSON ConfigData;

}  // namespace kelto
