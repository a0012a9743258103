#include "launcher/shell_log/gzip_room.h"

#include <algorithm>

namespace kelto::shell_log {

void GzipRoom::Set(uint64_t bytes) {
  // Another gzip of the run keeps no less than the one that ran short is
  // owed.
  if (owed_.load()) bytes = std::max(bytes, owed_bytes_.load());
  if (bytes < bytes_.exchange(bytes)) lowered_.store(true);
}

void GzipRoom::Lend(uint64_t bytes) {
  // Numbered before the room is lowered: a write that sees the lower room
  // sees the loan it is written on.
  if (loan_.load() == 0) loan_.store(loans_.fetch_add(1) + 1);
  Set(bytes);
}

void GzipRoom::KeepIfNone(uint64_t bytes) {
  uint64_t none = 0;
  bytes_.compare_exchange_strong(none, bytes);
}

void GzipRoom::Owe(uint64_t bytes, uint64_t free) {
  if (owed_.exchange(true)) bytes = std::max(bytes, owed_bytes_.load());
  owed_bytes_.store(bytes);
  free_when_short_.store(free);
  // Raised before the writer hears of a call, so that it writes nothing
  // more on the loan once it gave it back.
  if (bytes > bytes_.load()) bytes_.store(bytes);
  const uint64_t loan = loan_.load();
  if (loan == 0) return;
  // Called before it is no longer in force, so that Loan() names it
  // throughout.
  called_.store(loan);
  loan_.store(0);
}

bool GzipRoom::Release() {
  if (owed_.load()) return false;
  loan_.store(0);
  return bytes_.exchange(0) != 0;
}

uint64_t GzipRoom::Loan() const {
  const uint64_t loan = loan_.load();
  return loan != 0 ? loan : called_.load();
}

void GzipRoom::Repaid(uint64_t loan) {
  uint64_t called = loan;
  called_.compare_exchange_strong(called, 0);
}

}  // namespace kelto::shell_log
