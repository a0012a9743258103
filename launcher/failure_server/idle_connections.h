// The keep-alive connections of one event loop that wait between requests,
// longest idle first, so that the server can close one to admit a new
// connection at its limit or out of descriptors (else a client holding many
// idle connections would lock every other client out).
//
// REQUIRES: every call but OldestSince is made on the thread that runs the
// loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace kelto {

class IdleConnections {
 public:
  // A connection that can be listed. Listed at most once at a time; it
  // leaves the list before it is destroyed.
  class Member {
   public:
    // Whether bytes of its next request have arrived already: then it is no
    // longer idle.
    virtual bool NextRequestBegun() = 0;
    // Closes the connection; it has left the list.
    virtual void Close() = 0;

   protected:
    ~Member() = default;

   private:
    friend class IdleConnections;
    std::chrono::steady_clock::time_point since_{};
    Member* prev_ = nullptr;
    Member* next_ = nullptr;
    bool listed_ = false;
  };

  // `member` has answered its last request at `since` and waits for the
  // next one; nothing when it is listed already. The list stays in the
  // order of `since`.
  void Add(Member* member, std::chrono::steady_clock::time_point since);
  // `member` is busy again, or gone; nothing when it is not listed.
  void Remove(Member* member);
  // Closes the connection that has been idle longest, once `claim` agrees
  // (skipping, and taking off the list, those whose next request has begun
  // to arrive); false when none was closed: none idle, or `claim` refused.
  bool CloseOldest(const std::function<bool()>& claim);

  // Since when the connection idle longest has waited; time_point::max()
  // when none waits. Safe from any thread; it may be out of date by the
  // time it is read.
  std::chrono::steady_clock::time_point OldestSince() const;

 private:
  void PublishOldest();

  Member* head_ = nullptr;  // idle longest
  Member* tail_ = nullptr;
  // head_'s since_, in ticks of the steady clock, for other loops to compare.
  std::atomic<std::chrono::steady_clock::rep> oldest_since_{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
};

}  // namespace kelto
