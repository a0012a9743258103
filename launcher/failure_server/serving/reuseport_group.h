// The listening sockets of the server's loops share one address through
// SO_REUSEPORT, and the system would let any socket of the same user join
// them there and take a share of the connections. The first socket is bound
// without SO_REUSEPORT, so that an address held by any other socket is
// refused as taken, and only then opened to the loops' other sockets; the
// group is then claimed: a program attached to it hands every connection to
// one of the server's own sockets, so that a socket that joins later gets
// none, and a probe through each of the server's places in the group shows
// that none joined in between.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <vector>

namespace kelto {

// How ClaimReusePortGroup ended.
enum class GroupClaim {
  kOwned,      // every connection goes to one of `fds`
  kUnguarded,  // the system takes no program: sockets that join later share
  kForeign,    // another socket holds one of the places: the address is taken
};

// `fds`: the server's listening sockets on `local`, in the order they began
// to listen, the first one bound before SO_REUSEPORT was set on it. Makes
// a connection to `local` through each place (closed at once; the server
// accepts each later and finds it ended).
// REQUIRES: nothing accepts on `fds` meanwhile.
// The source ports of the probes made are added to `probe_ports`.
GroupClaim ClaimReusePortGroup(const std::vector<int>& fds,
                               const boost::asio::ip::tcp::endpoint& local,
                               std::vector<uint16_t>* probe_ports);

// Hands the group's connections out at random over its first `count`
// places; `fd` is any socket of the group. For a server that closes some of
// its claimed sockets (the rest keep the first places): false when the
// system takes no program.
bool SpreadReusePortGroup(int fd, size_t count);

}  // namespace kelto
