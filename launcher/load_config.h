// The start's reading of the configuration, whose failure ends the sequence
// in Dead.
#pragma once

namespace kelto {

// Prints "Load Config '/data/config.json'", reads and decodes the file into
// ConfigData and prints "Config Loaded.". On a read or decode error prints the
// error line and calls Dead, so it returns only after a successful load. A
// file larger than kMaxConfigSize is a read error, and so is one that is not
// a regular file and would make the reader wait (see ReadWholeFile).
void LoadJSON();

}  // namespace kelto
