// Where the configuration's records used to be declared; they are in
// launcher/config/config.h. Kept only while the failure page server still
// includes this path, and removed once it includes the new one.
#pragma once

#include "launcher/config/config.h"
