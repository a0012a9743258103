// Load on the failure page: requests per second and p99 latency under wrk,
// with keep-alive and with "Connection: close", against nginx answering the
// same page with 502 on as many workers, in the same run.
//
// The CPUs are split in two: the servers (ours and nginx, one after the
// other) run on the first half, wrk on the rest, so that the load generator
// does not take the servers' CPUs. Our server sizes its thread pool from its
// affinity mask, nginx gets that many workers.
//
// Environment: KELTO_BENCH_SECONDS (default 10) per case.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/failure_server/cpu_count.h"
#include "launcher/failure_server/serve_failure_page.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

cpu_set_t CpuSetOf(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return set;
}

// Runs `argv` with its CPUs limited to `cpus`; returns its pid. Output goes
// to `out_path` when given.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<int>& cpus,
            const std::string& out_path = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    cpu_set_t set = CpuSetOf(cpus);
    ::sched_setaffinity(0, sizeof set, &set);
    if (!out_path.empty()) {
      int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::perror(args[0]);
    ::_exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One GET on a fresh connection: the raw answer, empty when none.
std::string RawGet(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char req[] = "GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req, sizeof req - 1);
    char buf[16384];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool WaitServing(uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (RawGet(port).rfind("HTTP/1.1 502", 0) == 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Figures {
  double rps = 0;
  double p99_ms = 0;
  std::string errors;
};

double ToMs(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  if (unit == "m") return value * 60000;
  return value;
}

Figures RunWrk(uint16_t port, bool close, int seconds, const std::vector<int>& cpus,
               const fs::path& dir) {
  int threads = std::max<int>(1, std::min<int>(static_cast<int>(cpus.size()), 8));
  int connections = close ? 4 * threads : 16 * threads;
  std::vector<std::string> argv = {"wrk", "-t" + std::to_string(threads),
                                   "-c" + std::to_string(connections),
                                   "-d" + std::to_string(seconds) + "s", "--latency"};
  if (close) argv.insert(argv.end(), {"-H", "Connection: close"});
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
  fs::path out = dir / "wrk.out";
  int status = Wait(Spawn(argv, cpus, out.string()));
  std::string text = ReadWhole(out);
  Figures f;
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    f.rps = std::stod(m[1]);
  }
  if (std::regex_search(text, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m)\b)"))) {
    f.p99_ms = ToMs(std::stod(m[1]), m[2]);
  }
  if (std::regex_search(text, m, std::regex(R"(Socket errors:[^\n]*)"))) f.errors = m[0];
  if (status != 0 || f.rps == 0)
    std::fprintf(stderr, "wrk failed (%d):\n%s\n", status, text.c_str());
  return f;
}

// The median requests/s and p99 of a few rounds, each taken on its own.
Figures Median(std::vector<Figures> runs) {
  Figures m;
  std::sort(runs.begin(), runs.end(),
            [](const Figures& a, const Figures& b) { return a.rps < b.rps; });
  m.rps = runs[runs.size() / 2].rps;
  m.errors = runs[runs.size() / 2].errors;
  std::sort(runs.begin(), runs.end(),
            [](const Figures& a, const Figures& b) { return a.p99_ms < b.p99_ms; });
  m.p99_ms = runs[runs.size() / 2].p99_ms;
  return m;
}

std::string NginxConf(const fs::path& dir, uint16_t port, int workers) {
  std::string d = dir.string();
  return "worker_processes " + std::to_string(workers) +
         ";\n"
         "daemon off;\n"
         "pid " +
         d +
         "/nginx.pid;\n"
         "error_log " +
         d +
         "/error.log;\n"
         "events { worker_connections 8192; }\n"
         "http {\n"
         "  access_log off;\n"
         "  types { text/html html; }\n"
         "  default_type application/octet-stream;\n"
         "  keepalive_requests 100000000;\n"
         "  client_body_temp_path " +
         d +
         "/body;\n"
         "  proxy_temp_path " +
         d +
         "/proxy;\n"
         "  fastcgi_temp_path " +
         d +
         "/fastcgi;\n"
         "  uwsgi_temp_path " +
         d +
         "/uwsgi;\n"
         "  scgi_temp_path " +
         d +
         "/scgi;\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(port) +
         ";\n"
         "    root " +
         d +
         "/www;\n"
         "    error_page 502 /failure.html;\n"
         "    location = /failure.html { internal; }\n"
         "    location / { return 502; }\n"
         "  }\n"
         "}\n";
}

}  // namespace

int main() {
  int seconds = 10;
  if (const char* s = std::getenv("KELTO_BENCH_SECONDS")) seconds = std::max(1, std::atoi(s));

  cpu_set_t all;
  CPU_ZERO(&all);
  ::sched_getaffinity(0, sizeof all, &all);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  size_t half = std::max<size_t>(1, cpus.size() / 2);
  std::vector<int> server_cpus(cpus.begin(), cpus.begin() + static_cast<long>(half));
  std::vector<int> client_cpus(cpus.begin() + static_cast<long>(half), cpus.end());
  if (client_cpus.empty()) client_cpus = server_cpus;  // one CPU: they share it

  // Our server inherits the first half; its pool follows the mask.
  cpu_set_t server_set = CpuSetOf(server_cpus);
  ::sched_setaffinity(0, sizeof server_set, &server_set);
  int workers = kelto::UsableCpuCount();

  fs::path dir = fs::temp_directory_path() / ("kelto-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "www");
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const std::string page = ReadWhole(fs::path(KELTO_SOURCE_DIR) / "packaging/rel/failure.html");
  std::ofstream(dir / "www" / "failure.html", std::ios::binary) << page;

  std::promise<uint16_t> listening;
  kelto::HttpServer* server = nullptr;
  std::thread serving([&] {
    kelto::Error err = kelto::ServeFailurePage("127.0.0.1:0", page, [&](kelto::HttpServer& s) {
      server = &s;
      listening.set_value(s.LocalEndpoints().at(0).port());
    });
    if (!err.ok()) std::fprintf(stderr, "our server: %s\n", err.text().c_str());
  });
  uint16_t ours = listening.get_future().get();

  uint16_t theirs = FreePort();
  std::ofstream(dir / "nginx.conf") << NginxConf(dir, theirs, workers);
  pid_t nginx = Spawn({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                       (dir / "error.log").string()},
                      server_cpus);

  int rc = 0;
  if (!WaitServing(ours) || !WaitServing(theirs)) {
    std::fprintf(stderr, "a server does not answer 502 (nginx error log: %s)\n",
                 ReadWhole(dir / "error.log").c_str());
    rc = 1;
  } else {
    std::string a = RawGet(ours), b = RawGet(theirs);
    bool same_body = a.size() >= page.size() && b.size() >= page.size() &&
                     a.compare(a.size() - page.size(), page.size(), page) == 0 &&
                     b.compare(b.size() - page.size(), page.size(), page) == 0;
    std::printf("failure page: %zu bytes; both servers answer 502 with it: %s\n", page.size(),
                same_body ? "yes" : "NO");
    std::printf(
        "server CPUs: %zu (our threads: %d, nginx workers: %d), wrk CPUs: %zu, %d s per case in "
        "rounds\n",
        server_cpus.size(), workers, workers, client_cpus.size(), seconds);
    std::printf("%-22s %14s %10s   %s\n", "case", "requests/s", "p99 ms", "wrk socket errors");
    // The machine may be shared: the two servers take turns in short rounds
    // and each figure is the median of its rounds, so that a passing load
    // elsewhere weighs on both alike.
    const int rounds = 3;
    const int round_seconds = std::max(1, seconds / rounds);
    for (bool close : {false, true}) {
      const char* mode = close ? "close" : "keep-alive";
      std::vector<Figures> o, n;
      for (int r = 0; r < rounds; ++r) {
        o.push_back(RunWrk(ours, close, round_seconds, client_cpus, dir));
        n.push_back(RunWrk(theirs, close, round_seconds, client_cpus, dir));
      }
      Figures om = Median(o), nm = Median(n);
      std::printf("%-22s %14.0f %10.2f   %s\n", (std::string("ours  ") + mode).c_str(), om.rps,
                  om.p99_ms, om.errors.c_str());
      std::printf("%-22s %14.0f %10.2f   %s\n", (std::string("nginx ") + mode).c_str(), nm.rps,
                  nm.p99_ms, nm.errors.c_str());
      std::printf("ratio %-16s %14.2f %10.2f   (requests/s ours/nginx; p99 nginx/ours)\n", mode,
                  nm.rps > 0 ? om.rps / nm.rps : 0, om.p99_ms > 0 ? nm.p99_ms / om.p99_ms : 0);
      if (nm.rps > 0 && om.rps / nm.rps < 1.0) rc = 2;
    }
  }

  ::kill(nginx, SIGTERM);
  Wait(nginx);
  if (server) server->Stop();
  serving.join();
  fs::remove_all(dir);
  return rc;
}
