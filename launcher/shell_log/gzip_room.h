// The room that the writer of an active file leaves free on its disk for the
// gzip of a backup being made while room is short.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelto::shell_log {

// The writer leaves Bytes() free beside its writes, which fail for lack of
// room meanwhile, so that a service writing at full speed cannot take the
// room the gzip needs first. Nothing is allocated ahead, so this works on
// every file system. The housekeeping run alone keeps and releases room,
// except that the writer keeps some at a rotation. Thread-safe.
class GzipRoom {
 public:
  uint64_t Bytes() const { return bytes_.load(); }
  // Keeps `bytes`: what the gzip still needs.
  void Keep(uint64_t bytes) {
    if (bytes < bytes_.exchange(bytes)) lowered_.store(true);
  }
  // Keeps `bytes` unless some room is kept already (from the writer, at a
  // rotation, before housekeeping begins).
  void KeepIfNone(uint64_t bytes) {
    uint64_t none = 0;
    bytes_.compare_exchange_strong(none, bytes);
  }
  // Keeps none; whether some was kept.
  bool Release() { return bytes_.exchange(0) != 0; }
  // For the writer: whether less is kept than when it last asked, so that
  // writes failing for the room kept are tried again at once.
  bool TakeLowered() { return lowered_.exchange(false); }

 private:
  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> lowered_{false};
};

}  // namespace kelto::shell_log
