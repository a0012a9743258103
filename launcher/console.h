// The launcher's console: one plain line per event on standard output.
#pragma once

#include <string_view>

namespace kelto {

// Writes `line` and a newline to standard output in a single write, so lines
// printed by different threads never mix within a line. A failed write is
// dropped: the console has no one to report to. Thread-safe; allocates
// nothing and throws nothing.
void PrintLine(std::string_view line) noexcept;

// A line made of a fixed text and an error: the fixed text, one space, and the
// error's text.
void PrintLine(std::string_view fixed, std::string_view error) noexcept;

}  // namespace kelto
