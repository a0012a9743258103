// The text of an exception that reached the outermost level of one of the
// launcher's threads, where it ends as a console line or an error value.
#pragma once

#include <exception>
#include <string>

namespace kelto {

// The reason as the launcher's other errors give it: the system's
// lower-case description for a system error ("resource temporarily
// unavailable", also for a thread the system would not make), "cannot
// allocate memory" for a failed allocation, the exception's own text
// otherwise. Empty only when even the text cannot be made.
std::string ExceptionText(const std::exception& e) noexcept;

}  // namespace kelto
