// Decoding of the configuration text into ConfigJSON under the launcher's
// reading rules: strict RFC 8259 syntax checked over the whole text before
// anything is stored; member names matched exactly, then by Unicode simple
// case folding; unknown members skipped; records merged; value-kind errors
// noted without stopping, the first one reported.
#pragma once

#include <string_view>

#include "fsops/error.h"
#include "launcher/config/config.h"

namespace kelto {

// Decodes `text` into `config`, member by member over its current values.
// On a syntax error nothing is stored. On value-kind errors every well-typed
// member is stored and the first error in text order is returned. Pure: no
// globals, no I/O; safe on any bytes.
Error DecodeConfig(std::string_view text, ConfigJSON& config);

}  // namespace kelto
