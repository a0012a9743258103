// A writer for the runner's tests: records every Write call.
#pragma once

#include <string>
#include <vector>

#include "fsops/byte_writer.h"

namespace kelto::testing {

class CollectingWriter : public ByteWriter {
 public:
  enum class Mode { kTakeAll, kFail, kShort };
  explicit CollectingWriter(Mode mode = Mode::kTakeAll) : mode_(mode) {}

  WriteResult Write(std::span<const char> data) override {
    sizes.push_back(data.size());
    bytes.append(data.data(), data.size());
    switch (mode_) {
      case Mode::kTakeAll:
        return {static_cast<int64_t>(data.size()), Error()};
      case Mode::kFail:
        return {0, Error::Make("test writer refuses")};
      case Mode::kShort:
        // Takes one byte less and reports no error: still a failed write.
        return {static_cast<int64_t>(data.size()) - 1, Error()};
    }
    return {};
  }

  // Only the relay writes, and StartProcess returns after it has ended, so
  // the test reads these after the call without a lock.
  std::vector<size_t> sizes;
  std::string bytes;

 private:
  Mode mode_;
};

}  // namespace kelto::testing
