// The Date header of HTTP answers.
#pragma once

#include <array>
#include <cstddef>

namespace kelto {

// "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n": the header line, with its line
// end, always this long.
constexpr size_t kDateLineSize = 37;
using DateLine = std::array<char, kDateLineSize>;

// Copies the Date line for the current second into *line. The text is
// formatted at most once a second on each thread and copied otherwise.
// Thread-safe.
void CurrentDateLine(DateLine* line);

}  // namespace kelto
