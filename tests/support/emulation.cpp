/*
 * The build decides: KELTO_EMULATED defined means true, otherwise false.
 */
#include "tests/support/emulation.h"

namespace kelto::testing {

bool UnderEmulation() {
#ifdef KELTO_EMULATED
  return true;
#else
  return false;
#endif
}

}  // namespace kelto::testing
