// Load on the failure page: requests per second and p99 latency under wrk,
// of the real launcher serving its failure page, against nginx answering the
// same page with 502 on as many workers and against the ceiling server
// (bench/ceiling_server.h: the least any server can do), in the same run.
//
// Three modes: keep-alive on 64 connections, "Connection: close" on 64
// connections (a connection per request), and keep-alive on 1,000
// connections; each on two CPUs and on half the CPUs of the machine. The
// servers run on those CPUs, wrk on others, so that the load generator does
// not take the servers' CPUs. The launcher sizes its thread pool from its
// affinity mask; nginx and the ceiling server get as many workers.
//
// Goal, in every mode and on both CPU counts: at least 0.95 of the
// requests per second of the better of nginx and the ceiling server, with a
// p99 latency no worse than nginx's. Exit status 0 when every goal is met,
// 2 when one is missed, 1 on an error.
//
// Usage: failure_page_bench [LAUNCHER], the launcher program to measure
// (default: this build's), so that the same benchmark measures another
// build. The launcher runs in a bubblewrap sandbox of its own (private
// mounts and PIDs, the host's network), with a configuration whose frontend
// program is missing, so that the page comes up at once on the frontend's
// address.
//
// Environment: KELTO_BENCH_SECONDS (default 9): seconds per server and case,
// in KELTO_BENCH_ROUNDS rounds (default 9, a second each); the servers take
// turns in each round, each round beginning with the next server, and each
// figure is the median of its rounds, so that a passing load elsewhere, or
// a drift of the machine's speed, weighs on all alike. On a virtual
// machine the host may take CPU time from it at any moment, which shows in
// every server's tail latency: each case prints the share of CPU time that
// the host took meanwhile ("steal"). KELTO_BENCH_MODES and
// KELTO_BENCH_SETUPS pick modes and CPU counts (see main and Measure), for
// measuring one case again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ceiling_server.h"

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

// The machine's CPU time so far, in clock ticks: in all (busy, idle and
// taken by the host) and taken by the host (steal), from /proc/stat.
struct CpuTimes {
  unsigned long long all = 0, steal = 0;
};

CpuTimes ReadCpuTimes() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  stat >> cpu;
  CpuTimes t;
  unsigned long long value;
  // user nice system idle iowait irq softirq steal (guest time is in user)
  for (int field = 0; field < 8 && stat >> value; ++field) {
    t.all += value;
    if (field == 7) t.steal = value;
  }
  return t;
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

Figures RunWrk(uint16_t port, bool close, int connections, int seconds,
               const std::vector<int>& cpus, const fs::path& dir) {
  int threads = std::max<int>(1, std::min<int>({static_cast<int>(cpus.size()), 8, connections}));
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
         "events { worker_connections 16384; }\n"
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

std::string CpuList(const std::vector<int>& cpus) {
  std::string out;
  for (size_t i = 0; i < cpus.size(); ++i) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(cpus[i]);
    if (j > i) out += "-" + std::to_string(cpus[j]);
    i = j;
  }
  return out;
}

// The launcher in its sandbox, serving the page on 127.0.0.1:`port`.
pid_t StartLauncher(const std::string& launcher, uint16_t port, const std::vector<int>& cpus,
                    const fs::path& dir, const std::string& page) {
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "rel");
  std::ofstream(dir / "rel" / "failure.html", std::ios::binary) << page;
  std::ofstream(dir / "data" / "config.json")
      << R"({"frontend": {"enable": true, "entry": "/data/none", "listen": "127.0.0.1:)" << port
      << R"("}, "backend": {"enable": false}})";
  return Spawn({"bwrap",
                "--tmpfs",
                "/",
                "--ro-bind",
                "/usr",
                "/usr",
                "--symlink",
                "usr/bin",
                "/bin",
                "--symlink",
                "usr/lib",
                "/lib",
                "--symlink",
                "usr/lib64",
                "/lib64",
                "--ro-bind",
                "/etc",
                "/etc",
                "--dev",
                "/dev",
                "--proc",
                "/proc",
                "--tmpfs",
                "/tmp",
                "--bind",
                (dir / "data").string(),
                "/data",
                "--ro-bind",
                (dir / "rel").string(),
                "/rel",
                "--ro-bind",
                launcher,
                "/launcher",
                "--unshare-pid",
                "--as-pid-1",
                "--die-with-parent",
                "/launcher"},
               cpus, (dir / "launcher.out").string());
}

struct Mode {
  const char* name;
  bool close;
  int connections;
};

struct Row {
  const char* server;
  Figures figures;
};

// Runs every mode on the servers, which listen on `ports` (ours first, then
// nginx, then the ceiling), with wrk on `client_cpus`. False when a goal is
// missed.
bool Measure(const char* setup, const std::vector<uint16_t>& ports,
             const std::vector<int>& client_cpus, int seconds, const fs::path& dir) {
  const char* names[] = {"ours", "nginx", "ceiling"};
  const Mode all_modes[] = {{"keep-alive, 64 connections", false, 64},
                            {"Connection: close, 64 connections", true, 64},
                            {"keep-alive, 1000 connections", false, 1000}};
  // KELTO_BENCH_MODES: the modes to run, by number (1 to 3), e.g. "2" or "1,3".
  std::vector<Mode> modes;
  const char* only = std::getenv("KELTO_BENCH_MODES");
  for (size_t i = 0; i < std::size(all_modes); ++i) {
    if (!only || std::string(only).find(std::to_string(i + 1)) != std::string::npos) {
      modes.push_back(all_modes[i]);
    }
  }
  int rounds = 9;
  if (const char* r = std::getenv("KELTO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  const int round_seconds = std::max(1, seconds / rounds);
  bool met = true;
  for (const Mode& mode : modes) {
    std::vector<std::vector<Figures>> runs(ports.size());
    const CpuTimes before = ReadCpuTimes();
    for (int r = 0; r < rounds; ++r) {
      for (size_t turn = 0; turn < ports.size(); ++turn) {
        size_t s = (turn + static_cast<size_t>(r)) % ports.size();
        runs[s].push_back(
            RunWrk(ports[s], mode.close, mode.connections, round_seconds, client_cpus, dir));
      }
    }
    const CpuTimes after = ReadCpuTimes();
    std::vector<Figures> m;
    for (auto& r : runs) m.push_back(Median(r));
    const double all = static_cast<double>(after.all - before.all);
    std::printf("%s, %s (%d rounds of %d s; steal %.0f%%)\n", setup, mode.name, rounds,
                round_seconds,
                all > 0 ? 100.0 * static_cast<double>(after.steal - before.steal) / all : 0.0);
    for (size_t s = 0; s < ports.size(); ++s) {
      std::printf("  %-8s %12.0f requests/s %9.2f ms p99   %s\n", names[s], m[s].rps, m[s].p99_ms,
                  m[s].errors.c_str());
    }
    double best = std::max(m[1].rps, m[2].rps);
    double ratio = best > 0 ? m[0].rps / best : 0;
    bool fast = ratio >= 0.95;
    bool steady = m[0].p99_ms <= m[1].p99_ms;
    std::printf(
        "  ours/nginx %.2f, ours/ceiling %.2f; goal ours/best >= 0.95: %.2f %s; p99 ours <= "
        "nginx: %.2f <= %.2f %s\n",
        m[1].rps > 0 ? m[0].rps / m[1].rps : 0, m[2].rps > 0 ? m[0].rps / m[2].rps : 0, ratio,
        fast ? "met" : "MISSED", m[0].p99_ms, m[1].p99_ms, steady ? "met" : "MISSED");
    met = met && fast && steady;
  }
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  std::string launcher = argc > 1 ? argv[1] : KELTO_LAUNCHER_BIN;
  int seconds = 9;
  if (const char* s = std::getenv("KELTO_BENCH_SECONDS")) seconds = std::max(1, std::atoi(s));

  // wrk holds a thousand connections, and so do the servers.
  rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  ::signal(SIGPIPE, SIG_IGN);

  cpu_set_t all;
  CPU_ZERO(&all);
  ::sched_getaffinity(0, sizeof all, &all);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  struct Setup {
    std::vector<int> server, client;
  };
  std::vector<Setup> setups;
  auto split = [&](size_t server_count, size_t client_count) {
    Setup s;
    s.server.assign(cpus.begin(), cpus.begin() + static_cast<long>(server_count));
    size_t end = std::min(cpus.size(), server_count + client_count);
    s.client.assign(cpus.begin() + static_cast<long>(server_count),
                    cpus.begin() + static_cast<long>(end));
    if (s.client.empty()) s.client = s.server;  // one CPU: they share it
    setups.push_back(s);
  };
  // KELTO_BENCH_SETUPS: "2" for two server CPUs only, "half" for half the
  // CPUs only; both by default.
  const std::string setups_wanted =
      std::getenv("KELTO_BENCH_SETUPS") ? std::getenv("KELTO_BENCH_SETUPS") : "2,half";
  if (cpus.size() >= 6 && setups_wanted.find('2') != std::string::npos) split(2, 4);
  if (setups_wanted.find("half") != std::string::npos) {
    split(std::max<size_t>(1, cpus.size() / 2), cpus.size());
  }
  // A choice that picks nothing measures nothing, which must not read as
  // every goal met.
  const char* modes_wanted = std::getenv("KELTO_BENCH_MODES");
  if (modes_wanted && std::string(modes_wanted).find_first_of("123") == std::string::npos) {
    std::fprintf(stderr, "failure_page_bench: KELTO_BENCH_MODES \"%s\" names no mode (1 to 3)\n",
                 modes_wanted);
    return 1;
  }
  if (setups.empty()) {
    std::fprintf(stderr,
                 "failure_page_bench: KELTO_BENCH_SETUPS \"%s\" picks no setup (\"2\" needs at "
                 "least 6 CPUs; \"half\")\n",
                 setups_wanted.c_str());
    return 1;
  }

  const std::string page = ReadWhole(fs::path(KELTO_SOURCE_DIR) / "packaging/rel/failure.html");
  std::printf("failure page: %zu bytes; launcher: %s\n", page.size(), launcher.c_str());

  int rc = 0;
  for (const Setup& setup : setups) {
    fs::path dir = fs::temp_directory_path() / ("kelto-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "www");
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(dir / "www" / "failure.html", std::ios::binary) << page;
    int workers = static_cast<int>(setup.server.size());

    std::vector<uint16_t> ports = {FreePort(), FreePort(), FreePort()};
    std::vector<pid_t> pids;
    pids.push_back(StartLauncher(launcher, ports[0], setup.server, dir, page));
    std::ofstream(dir / "nginx.conf") << NginxConf(dir, ports[1], workers);
    pids.push_back(Spawn({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                          (dir / "error.log").string()},
                         setup.server));
    pid_t ceiling = ::fork();
    if (ceiling == 0) {
      cpu_set_t set = CpuSetOf(setup.server);
      ::sched_setaffinity(0, sizeof set, &set);
      kelto::bench::RunCeilingServer(ports[2], workers, page);
    }
    pids.push_back(ceiling);

    bool serving = true;
    for (uint16_t port : ports) serving = serving && WaitServing(port);
    if (!serving) {
      std::fprintf(stderr, "a server does not answer 502 (launcher: %s; nginx: %s)\n",
                   ReadWhole(dir / "launcher.out").c_str(), ReadWhole(dir / "error.log").c_str());
      rc = 1;
    } else {
      bool same = true;
      for (uint16_t port : ports) {
        std::string a = RawGet(port);
        same = same && a.size() >= page.size() &&
               a.compare(a.size() - page.size(), page.size(), page) == 0;
      }
      std::string name = std::to_string(setup.server.size()) + " server CPUs (" +
                         CpuList(setup.server) + "), wrk on " + CpuList(setup.client);
      std::printf("\n%s; %d threads / workers each; every server answers 502 with the page: %s\n",
                  name.c_str(), workers, same ? "yes" : "NO");
      if (!Measure(name.c_str(), ports, setup.client, seconds, dir) && rc == 0) rc = 2;
    }
    for (pid_t pid : pids) ::kill(pid, SIGTERM);
    for (pid_t pid : pids) Wait(pid);
    fs::remove_all(dir);
    if (rc == 1) break;
  }
  std::printf("\n%s\n", rc == 0 ? "every goal met" : rc == 2 ? "a goal was missed" : "error");
  return rc;
}
