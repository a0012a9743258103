#include "tests/support/tcp_peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace kelto::tcp_peer {

namespace {

// TCP states as the diagnostics number them (include/net/tcp_states.h).
enum : uint8_t {
  kEstablished = 1,
  kSynRecv = 3,
  kFinWait1 = 4,
  kFinWait2 = 5,
  kCloseWait = 8,
  kLastAck = 9,
  kClosing = 11,
};

std::string Describe(const char* what, int err) {
  return std::string("socket diagnostics: ") + what + ": " + std::strerror(err);
}

// `fd`'s own address and its peer's. False with `error` empty when the
// connection is over (reset by the peer).
bool Addresses(int fd, sockaddr_storage* self, sockaddr_storage* peer, std::string* error) {
  socklen_t self_len = sizeof *self, peer_len = sizeof *peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(self), &self_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(peer), &peer_len) != 0) {
    if (errno != ENOTCONN) *error = Describe("the connection's addresses", errno);
    return false;
  }
  return true;
}

// The request for the one socket whose local end is `fd`'s remote end. False
// with `error` empty when the connection is over (reset by the peer).
bool PeerRequest(int fd, inet_diag_req_v2* req, std::string* error) {
  sockaddr_storage self{}, peer{};
  if (!Addresses(fd, &self, &peer, error)) return false;
  *req = {};
  req->sdiag_family = static_cast<uint8_t>(self.ss_family);
  req->sdiag_protocol = IPPROTO_TCP;
  req->idiag_ext = 1 << (INET_DIAG_INFO - 1);
  req->idiag_states = ~0U;
  req->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (self.ss_family == AF_INET) {
    const auto& s = reinterpret_cast<const sockaddr_in&>(self);
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    req->id.idiag_sport = p.sin_port;
    req->id.idiag_dport = s.sin_port;
    std::memcpy(req->id.idiag_src, &p.sin_addr, sizeof p.sin_addr);
    std::memcpy(req->id.idiag_dst, &s.sin_addr, sizeof s.sin_addr);
  } else if (self.ss_family == AF_INET6) {
    const auto& s = reinterpret_cast<const sockaddr_in6&>(self);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    req->id.idiag_sport = p.sin6_port;
    req->id.idiag_dport = s.sin6_port;
    std::memcpy(req->id.idiag_src, &p.sin6_addr, sizeof p.sin6_addr);
    std::memcpy(req->id.idiag_dst, &s.sin6_addr, sizeof s.sin6_addr);
  } else {
    *error = "socket diagnostics: not an IPv4 or IPv6 connection";
    return false;
  }
  return true;
}

Peer Ask(int diag, const inet_diag_req_v2& req) {
  Peer peer;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 body;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.body = req;
  while (::send(diag, &msg, sizeof msg, 0) < 0) {
    if (errno != EINTR) {
      peer.error = Describe("send", errno);
      return peer;
    }
  }
  alignas(nlmsghdr) char reply[8192];
  ssize_t n;
  while ((n = ::recv(diag, reply, sizeof reply, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) {
    peer.error = Describe("recv", errno);
    return peer;
  }
  const auto* head = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(head, static_cast<size_t>(n))) {
    peer.error = "socket diagnostics: a short reply";
    return peer;
  }
  if (head->nlmsg_type == NLMSG_ERROR) {
    const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(head))->error;
    // No such socket: its owner has closed it and it is gone.
    if (err != ENOENT) peer.error = Describe("query", err);
    return peer;
  }
  if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    peer.error = "socket diagnostics: an unexpected reply";
    return peer;
  }
  const auto* info = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
  // A socket that no process holds is either still waiting to be accepted
  // (established, or half closed by this end) or closed by its owner.
  const uint8_t state = info->idiag_state;
  const bool closing =
      state == kFinWait1 || state == kFinWait2 || state == kClosing || state == kLastAck;
  peer.open = state == kEstablished || state == kCloseWait || state == kSynRecv ||
              (closing && info->idiag_inode != 0);
  peer.unread = info->idiag_rqueue;
  int left = static_cast<int>(head->nlmsg_len - NLMSG_LENGTH(sizeof *info));
  for (auto* attr = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(info) +
                                                    NLMSG_ALIGN(sizeof *info));
       RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    if (attr->rta_type != INET_DIAG_INFO) continue;
    constexpr size_t kEnd = offsetof(tcp_info, tcpi_bytes_received) + sizeof(uint64_t);
    if (RTA_PAYLOAD(attr) < kEnd) {
      peer.error = "socket diagnostics: no received-bytes count (kernel before 4.1)";
      return peer;
    }
    std::memcpy(&peer.received,
                static_cast<const char*>(RTA_DATA(attr)) + offsetof(tcp_info, tcpi_bytes_received),
                sizeof peer.received);
    peer.received_counted = true;
  }
  return peer;
}

int OpenDiag(std::string* error) {
  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) {
    // Building the message may change errno, which WaitUntilRead checks afterwards to choose the
    // /proc fallback.
    const int err = errno;
    *error = Describe("socket", err);
    errno = err;
  }
  return diag;
}

// Where no socket diagnostics are to be had (user-mode emulation passes no
// NETLINK_SOCK_DIAG socket on to the kernel), the peer's line in
// /proc/net/tcp or tcp6, whose cost grows with the namespace's sockets: what
// it has not read yet, and whether it is open. All that `fd` sent has reached
// it once `fd`'s own send queue is empty (every byte acknowledged).
struct ProcPeer {
  bool found = false;
  bool open = false;
  uint32_t unread = 0;
};

std::string HexAddress(const sockaddr_storage& address) {
  char text[64];
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    uint32_t raw;
    std::memcpy(&raw, &a.sin_addr, sizeof raw);
    std::snprintf(text, sizeof text, "%08X:%04X", raw, ntohs(a.sin_port));
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    uint32_t raw[4];
    std::memcpy(raw, &a.sin6_addr, sizeof raw);
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", raw[0], raw[1], raw[2], raw[3],
                  ntohs(a.sin6_port));
  }
  return text;
}

ProcPeer AskProc(const sockaddr_storage& self, const sockaddr_storage& peer) {
  ProcPeer found;
  // The wanted line is the peer's own, so its address is the local column and this end's the
  // remote one.
  const std::string local = HexAddress(peer), remote = HexAddress(self);
  std::ifstream table(self.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (l != local || r != remote) continue;
    const unsigned long st = std::stoul(state, nullptr, 16);
    const bool closing = st == kFinWait1 || st == kFinWait2 || st == kClosing || st == kLastAck;
    found.found = true;
    found.open =
        st == kEstablished || st == kCloseWait || st == kSynRecv || (closing && inode != "0");
    // The column holds the send and receive queues in hexadecimal, split by a colon:
    // 00000000:0000000A means 10 unread bytes.
    found.unread =
        static_cast<uint32_t>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    return found;
  }
  return found;
}

std::string WaitUntilReadInProc(int fd, uint64_t sent, std::chrono::milliseconds deadline) {
  sockaddr_storage self{}, peer{};
  std::string error;
  if (!Addresses(fd, &self, &peer, &error)) return error;
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int queued = 0;
    const bool acknowledged = ::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued == 0;
    const ProcPeer p = AskProc(self, peer);
    if (!p.found || !p.open || (acknowledged && p.unread == 0)) return "";
    if (std::chrono::steady_clock::now() >= until) {
      return "the peer has not read all of " + std::to_string(sent) + " bytes after " +
             std::to_string(deadline.count()) + " ms";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Peer QueryInProc(int fd) {
  Peer found;
  sockaddr_storage self{}, peer{};
  if (!Addresses(fd, &self, &peer, &found.error)) return found;
  const ProcPeer p = AskProc(self, peer);
  // A peer missing from the table is gone: closed, or reset.
  found.open = p.found && p.open;
  found.unread = p.unread;
  return found;
}

}  // namespace

Peer Query(int fd) {
  Peer peer;
  inet_diag_req_v2 req;
  if (!PeerRequest(fd, &req, &peer.error)) return peer;
  const int diag = OpenDiag(&peer.error);
  if (diag < 0 && errno == EPROTONOSUPPORT) return QueryInProc(fd);
  if (diag < 0) return peer;
  peer = Ask(diag, req);
  ::close(diag);
  return peer;
}

std::string WaitUntilRead(int fd, uint64_t sent, std::chrono::milliseconds deadline) {
  std::string error;
  inet_diag_req_v2 req;
  if (!PeerRequest(fd, &req, &error)) return error;
  const int diag = OpenDiag(&error);
  // Only a missing protocol leads to /proc; another failure to open the socket is returned as the
  // error.
  if (diag < 0 && errno == EPROTONOSUPPORT) return WaitUntilReadInProc(fd, sent, deadline);
  if (diag < 0) return error;
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const Peer peer = Ask(diag, req);
    // Both counts are needed, as nothing is unread before the bytes arrive either. With 5 sent, 5
    // received and 2 unread, the wait goes on. A closed peer ends it with an empty error, even if
    // it left bytes unread.
    if (!peer.error.empty() || !peer.open || (peer.received >= sent && peer.unread == 0)) {
      error = peer.error;
      break;
    }
    // The deadline is checked after the query, so even a deadline of zero gets one look.
    if (std::chrono::steady_clock::now() >= until) {
      error = "the peer has read " + std::to_string(peer.received - peer.unread) + " of " +
              std::to_string(sent) + " bytes after " + std::to_string(deadline.count()) + " ms";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(diag);
  return error;
}

SegmentsIn SegmentsTakenIn(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  SegmentsIn in;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in) {
    return in;
  }
  in.counted = true;
  in.all = info.tcpi_segs_in;
  in.with_data = info.tcpi_data_segs_in;
  return in;
}

}  // namespace kelto::tcp_peer
