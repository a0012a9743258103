// The launcher's console: one plain line per event on standard output.
//
// Nothing that prints may be held up by the console: a reader that stops
// reading (a log shipper paused, an engine's log relay under load, a
// terminal stopped with Ctrl-S) must not delay the stop or a service's
// output. So once StartConsole has run, a line is written only when the
// console takes it at once; a line that the console cannot take is dropped
// and counted, and the count is told in one line,
//   "console resumed, <N> lines lost."
// as soon as the console takes writes again. Lines the console has taken but
// not yet passed on (the pipe's own buffer) are only delayed.
#pragma once

#include <string_view>

namespace kelto {

// From now on writes never wait for the console, and a thread of the
// console's, made when the first line is lost, tells the count once the
// console takes writes again. REQUIRES: called once, after the launcher's
// signal mask is set (the thread inherits it from the thread that printed)
// and before any line is printed. Without that thread, the count is told
// with the next line that gets through. Before it is called, PrintLine
// writes as a plain blocking write.
void StartConsole();

// Writes `line` and a newline to standard output in a single write, so lines
// printed by different threads never mix within a line. A line the console
// cannot take is dropped and counted (above); a failed write is dropped: the
// console has no one to report to. Thread-safe; throws nothing. It
// allocates nothing but, at the first line lost, the thread that tells the
// count; when that cannot be made, the count comes with the next line that
// gets through.
void PrintLine(std::string_view line) noexcept;

// A line made of a fixed text and an error: the fixed text, one space, and the
// error's text.
void PrintLine(std::string_view fixed, std::string_view error) noexcept;

// Ends the console's thread, if it was made, once a write of it in progress
// is over; from then on a count of lost lines is told with the next line
// that gets through, or by EndConsole. For the main thread at the
// launcher's end.
void EndConsoleTeller() noexcept;

// For the end of the launcher: tells the count of lost lines, if any, when
// the console takes it at once; never waits.
void EndConsole() noexcept;

}  // namespace kelto
