// idle_sockets COUNT: holds COUNT idle TCP connections on IPv4 loopback (both
// their ends, so 2 * COUNT sockets) until it is ended by a signal.
//
// Load for tools/test-busy.sh: every socket of a network namespace weighs on
// whatever looks through the namespace's whole socket table, so a test that
// does so slows down with what else the machine runs. Prints "ready" once
// every connection is made.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

[[noreturn]] void Die(const char* step) {
  std::fprintf(stderr, "idle_sockets: %s: %s\n", step, std::strerror(errno));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc == 2 ? std::strtol(argv[1], nullptr, 10) : -1;
  if (count <= 0) {
    std::fprintf(stderr, "usage: idle_sockets COUNT\n");
    return 2;
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) Die("getrlimit");
  const rlim_t needed = static_cast<rlim_t>(2 * count + 16);
  if (files.rlim_cur < needed) {
    files.rlim_cur =
        files.rlim_max == RLIM_INFINITY || files.rlim_max > needed ? needed : files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) Die("setrlimit");
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) Die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (::listen(listener, 512) != 0) Die("listen");
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) Die("getsockname");

  // Connected and accepted one by one, so the backlog never overflows.
  std::vector<int> held;
  held.reserve(static_cast<size_t>(2 * count));
  for (long i = 0; i < count; ++i) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) Die("socket");
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server < 0) Die("accept");
    held.push_back(client);
    held.push_back(server);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
