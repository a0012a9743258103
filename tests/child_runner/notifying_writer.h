// A writer for the runner's tests that tells when the child's first bytes
// have arrived, so a test can act on a child that is known to run.
#pragma once

#include <future>
#include <mutex>
#include <string>

#include "fsops/byte_writer.h"

namespace kelto::testing {

class NotifyingWriter : public ByteWriter {
 public:
  WriteResult Write(std::span<const char> data) override {
    std::lock_guard lock(mu_);
    bytes_.append(data.data(), data.size());
    if (!notified_) {
      notified_ = true;
      first_.set_value();
    }
    return {static_cast<int64_t>(data.size()), Error()};
  }
  // Ready once the first bytes have arrived.
  std::future<void> FirstBytes() { return first_.get_future(); }
  std::string bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::promise<void> first_;
  bool notified_ = false;
  std::string bytes_;
};

}  // namespace kelto::testing
