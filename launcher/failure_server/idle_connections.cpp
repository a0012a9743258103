#include "launcher/failure_server/idle_connections.h"

namespace kelto {

void IdleConnections::Add(Member* member, std::chrono::steady_clock::time_point since) {
  if (member->listed_) return;
  member->listed_ = true;
  member->since_ = since;
  // Nearly always at the tail: a member is mostly added as it begins to
  // wait. One that CloseOldest took off as busy, which then read no
  // request, comes back with its earlier time.
  Member* before = tail_;
  while (before && before->since_ > since) before = before->prev_;
  member->prev_ = before;
  member->next_ = before ? before->next_ : head_;
  if (member->next_) {
    member->next_->prev_ = member;
  } else {
    tail_ = member;
  }
  if (before) {
    before->next_ = member;
  } else {
    head_ = member;
  }
  if (head_ == member) PublishOldest();
}

void IdleConnections::Remove(Member* member) {
  if (!member->listed_) return;
  member->listed_ = false;
  bool was_head = member->prev_ == nullptr;
  if (member->prev_) {
    member->prev_->next_ = member->next_;
  } else {
    head_ = member->next_;
  }
  if (member->next_) {
    member->next_->prev_ = member->prev_;
  } else {
    tail_ = member->prev_;
  }
  member->prev_ = member->next_ = nullptr;
  if (was_head) PublishOldest();
}

void IdleConnections::PublishOldest() {
  auto since = head_ ? head_->since_ : std::chrono::steady_clock::time_point::max();
  oldest_since_.store(since.time_since_epoch().count(), std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point IdleConnections::OldestSince() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(oldest_since_.load(std::memory_order_relaxed)));
}

bool IdleConnections::CloseOldest(const std::function<bool()>& claim) {
  for (Member* member = head_; member;) {
    Member* next = member->next_;
    // One whose request has begun is busy, and off the list until it waits
    // again.
    if (member->NextRequestBegun()) {
      Remove(member);
      member = next;
      continue;
    }
    if (!claim()) return false;
    // Taken off first: closing ends the connection, which removes nothing
    // then.
    Remove(member);
    member->Close();
    return true;
  }
  return false;
}

}  // namespace kelto
