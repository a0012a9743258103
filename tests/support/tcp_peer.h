// What the system tells of the other end of a loopback TCP connection (and,
// last, of its own end): one query for that one socket through the socket
// diagnostics (NETLINK_SOCK_DIAG), looked up by its addresses and ports.
// The cost does not grow with the other sockets of the network namespace, as
// a look through /proc/net/tcp does: a test that asks this in a loop stays
// as quick beside tens of thousands of idle connections as on a quiet
// machine.
//
// The namespace is not kelto::testing: the failure page server's tests live in
// namespace kelto and name GoogleTest's `testing::`, which a kelto::testing in
// view would hide.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kelto::tcp_peer {

// The peer socket of a connection as the system sees it.
struct Peer {
  // Its owner still holds it (or will, once it accepts it). False when it
  // is gone or its owner has closed it: nothing more will be read from it.
  bool open = false;
  uint32_t unread = 0;  // bytes it has received that its owner has not read yet
  // Bytes it has received in all, where `received_counted` (only the socket
  // diagnostics count them).
  bool received_counted = false;
  uint64_t received = 0;
  std::string error;  // why the system could not be asked; the rest is then void
};

// The peer of the connected TCP socket `fd` (IPv4 or IPv6; both ends in one
// network namespace). The query's netlink socket is made by socket(2) on the
// calling thread, so inside LauncherSandbox::InNetns it asks the sandbox's
// namespace. Where the system gives no socket diagnostics (under user-mode
// emulation), it reads the peer's line in /proc/net/tcp instead: the
// namespace of the calling process, where the peer is found `open` or not
// and its `unread` bytes, but not what it `received` in all.
Peer Query(int fd);

// Waits until the peer of `fd` has received `sent` bytes and its owner has
// read every one of them, or has closed it; looks again every millisecond.
// Where the system gives no socket diagnostics (under user-mode emulation),
// it reads the peer's line in /proc/net/tcp instead, whose cost grows with
// the namespace's sockets.
// Empty on success, else what went wrong (`deadline` passed, the query
// failed). The deadline is a safety net only: it should never be what ends
// the wait.
std::string WaitUntilRead(int fd, uint64_t sent,
                          std::chrono::milliseconds deadline = std::chrono::minutes(2));

// Of the connection's own end: the segments socket `fd` has taken in, all
// of them and those that carried data. `counted` is false where the system
// does not count them (TCP_INFO without the counts, before Linux 4.6).
struct SegmentsIn {
  bool counted = false;
  uint32_t all = 0;
  uint32_t with_data = 0;
};
SegmentsIn SegmentsTakenIn(int fd);

}  // namespace kelto::tcp_peer
