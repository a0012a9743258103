/*
 * Tries the known kinds of exception in turn, so that a failed allocation or a system error yields
 * its errno description and the rest fall through to what().
 */
#include "launcher/exception_text.h"

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <new>
#include <system_error>

#include "fsops/error.h"

namespace kelto {

std::string ExceptionText(const std::exception& e) noexcept {
  try {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return ErrnoText(ENOMEM);
    if (const auto* s = dynamic_cast<const std::system_error*>(&e)) {
      // Other categories number their errors in their own way, so such a code is not looked up as
      // an errno.
      if (s->code().category() == std::generic_category() ||
          s->code().category() == std::system_category()) {
        return ErrnoText(s->code().value());
      }
    }
    if (const auto* s = dynamic_cast<const boost::system::system_error*>(&e)) {
      if (s->code().category() == boost::system::system_category() ||
          s->code().category() == boost::system::generic_category()) {
        return ErrnoText(s->code().value());
      }
    }
    return e.what();
  } catch (...) {
    return {};
  }
}

}  // namespace kelto
