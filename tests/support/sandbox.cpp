#include "tests/support/sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/netns_sockets.h"

namespace kelto::testing {

namespace fs = std::filesystem;

namespace {

// Wakes WaitForLine whenever console output arrives.
std::condition_variable& OutputArrived() {
  // One variable stands for several events: new output, a parked reader, a resumed console and the
  // end of a stream. So it is notified with notify_all, and a waiter must check its own condition
  // again after waking.
  static std::condition_variable cv;
  return cv;
}

void SetCloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Writes zero bytes on `fd`, which does not block, until the pipe is full.
void FillPipe(int fd) {
  static const char zeros[4096] = {};
  // A write of up to PIPE_BUF bytes goes in whole or not at all, so the large chunk can fail while
  // some room is left. Single bytes then use up that room.
  for (size_t chunk : {sizeof zeros, size_t{1}}) {
    while (::write(fd, zeros, chunk) > 0) {
    }
  }
}

// The first CPU that this process may run on.
int FirstAllowedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return 0;
}

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)::sched_setaffinity(0, sizeof set, &set);
}

// A process that keeps `cpu` busy until it is killed.
pid_t StartBusyLoop(int cpu) {
  pid_t pid = ::fork();
  if (pid == 0) {
    PinTo(cpu);
    // The loop must not be optimised away: an empty asm is a side effect.
    for (;;) asm volatile("");
  }
  return pid;
}

void StopBusyLoop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both lead to /tmp. mkdtemp replaces the X's in place, so
  // afterwards tmpl holds the real name.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kelto-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave directories without permissions behind.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is repaired before increment tries to descend, so a directory with mode 0000 can be
    // entered in the next step and its own subdirectories are repaired in turn.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  fs::remove_all(path_, ec);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const fs::path& path, std::string_view content, mode_t mode) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // The mode given to open is cut by the umask and ignored for a file that exists: with umask 022,
  // 0666 becomes 0644. The fchmod after the last write sets the exact mode in both cases.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
    return;
  }
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) {
      ADD_FAILURE() << "write " << path << ": " << std::strerror(errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

fs::path LauncherBinary() { return KELTO_LAUNCHER_BIN; }
fs::path FrontendBinary() { return KELTO_FRONTEND_BIN; }
fs::path TestProgram(std::string_view name) { return fs::path(KELTO_TEST_PROGRAMS_DIR) / name; }
fs::path PackagedRelDir() { return KELTO_PACKAGED_REL_DIR; }

// data_ and rel_ are computed from dir_, so dir_ must stay declared before them in the class.
LauncherSandbox::LauncherSandbox() : data_(dir_ / "data"), rel_(dir_ / "rel") {
  fs::create_directories(data_);
  fs::create_directories(rel_);
}

LauncherSandbox::~LauncherSandbox() {
  if (bwrap_pid_ > 0 && !exit_status_) {
    if (launcher_pid_ > 0) ::kill(launcher_pid_, SIGKILL);
    ::kill(bwrap_pid_, SIGKILL);
    int status = 0;
    while (::waitpid(bwrap_pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  StopBusyLoop(busy_pid_);
  ResumeConsole();
  for (auto& t : readers_) t.join();
  sockets_.reset();
}

fs::path LauncherSandbox::HostPath(std::string_view sandbox_path) const {
  std::string_view prefix = "/data";
  if (sandbox_path.substr(0, prefix.size()) == prefix) {
    // The slashes after the prefix must go as well, because joining a path with an absolute one
    // discards the left side. "/data//a/b" becomes data_ / "a/b", and "/data" alone gives data_
    // itself.
    sandbox_path.remove_prefix(prefix.size());
    while (!sandbox_path.empty() && sandbox_path.front() == '/') sandbox_path.remove_prefix(1);
    return sandbox_path.empty() ? data_ : data_ / sandbox_path;
  }
  ADD_FAILURE() << "not a path under /data: " << sandbox_path;
  return {};
}

// Runs on a reader thread, one for each console pipe, until the pipe's end or a read error, and
// closes `fd` itself.
void LauncherSandbox::ReadConsole(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    // Only the stdout reader can be stalled. It checks before each read, reports through parked_
    // that it has stopped, and sleeps until ResumeConsole clears stalled_.
    if (into == &stdout_) {
      std::unique_lock lock(mu_);
      parked_ = stalled_;
      OutputArrived().notify_all();
      OutputArrived().wait(lock, [&] { return !stalled_; });
      parked_ = false;
    }
    // The read happens without mu_, so tests can look at the output while the reader is blocked
    // here.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(mu_);
      // The zero bytes are the filling of a stalled console, which the
      // launcher never writes.
      std::copy_if(buf, buf + n, std::back_inserter(*into), [](char c) { return c != '\0'; });
    }
    OutputArrived().notify_all();
  }
  ::close(fd);
  {
    std::lock_guard lock(mu_);
    // Counted down after the last bytes were appended, so streams_open_ == 0 means that both texts
    // are complete.
    --streams_open_;
  }
  OutputArrived().notify_all();
}

void LauncherSandbox::Start(const SandboxOptions& options) {
  ASSERT_EQ(bwrap_pid_, -1) << "the sandbox was started already";
  if (options.packaged_rel) {
    for (const char* name : {"config.default.json", "index.default.html", "failure.html"}) {
      std::error_code ec;
      fs::copy_file(PackagedRelDir() / name, rel_ / name, fs::copy_options::overwrite_existing, ec);
      EXPECT_FALSE(ec) << "packaged file " << name << ": " << ec.message();
    }
    fs::copy_file(FrontendBinary(), rel_ / "KeltoFrontend_linux",
                  fs::copy_options::overwrite_existing);
    ::chmod((rel_ / "KeltoFrontend_linux").c_str(), 0755);
  }

  // Before any of the sandbox's descriptors exists, so that the loop holds
  // none of them.
  const int cpu = FirstAllowedCpu();
  if (options.busy_cpu) {
    busy_pid_ = StartBusyLoop(cpu);
    EXPECT_GT(busy_pid_, 0) << "fork: " << std::strerror(errno);
  }

  int out[2], err[2], info[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(info, O_CLOEXEC), 0);

  std::vector<std::string> args = {
      "bwrap",   "--tmpfs",     "/",         "--ro-bind", "/usr",      "/usr",         "--symlink",
      "usr/bin", "/bin",        "--symlink", "usr/sbin",  "/sbin",     "--symlink",    "usr/lib",
      "/lib",    "--symlink",   "usr/lib64", "/lib64",    "--ro-bind", "/etc",         "/etc",
      "--dev",   "/dev",        "--tmpfs",   "/tmp",      "--bind",    data_.string(), "/data",
      "--bind",  rel_.string(), "/rel",
  };
  if (!options.no_proc) args.insert(args.end(), {"--proc", "/proc"});
  if (options.user) {
    // bubblewrap makes the directories above a mount point for root alone;
    // another user must pass through them to reach the build tree.
    std::vector<fs::path> above;
    for (fs::path p = fs::path(KELTO_BINARY_DIR).parent_path(); p != p.root_path();
         p = p.parent_path()) {
      above.insert(above.begin(), p);
    }
    for (const fs::path& p : above) {
      args.insert(args.end(), {"--perms", "0755", "--dir", p.string()});
    }
  }
  args.insert(args.end(), {"--ro-bind", KELTO_BINARY_DIR, KELTO_BINARY_DIR});
  for (const auto& [host, inside] : options.binds) {
    args.insert(args.end(), {"--bind", host.string(), inside});
  }
  for (const auto& [bytes, inside] : options.tmpfs) {
    args.insert(args.end(), {"--size", std::to_string(bytes), "--tmpfs", inside});
  }
  args.insert(args.end(),
              {"--unshare-pid", "--unshare-net", "--unshare-ipc", "--unshare-uts", "--as-pid-1",
               "--die-with-parent", "--chdir", options.cwd, "--info-fd", "3"});
  if (options.drop_capabilities) args.insert(args.end(), {"--cap-drop", "ALL"});
  bool wrapped = options.sigchld_ignored || !options.closed_fds.empty() ||
                 options.launcher_not_pid1 || options.user || options.nproc ||
                 options.term_pending || options.nofile || options.pid_max || options.pids_from;
  if (wrapped) {
    args.push_back(TestProgram("launcher_wrapper").string());
    if (options.sigchld_ignored) args.push_back("--sigchld-ignored");
    for (int fd : options.closed_fds) args.insert(args.end(), {"--close", std::to_string(fd)});
    if (options.term_pending) args.push_back("--term-pending");
    if (options.pid_max) args.insert(args.end(), {"--pid-max", std::to_string(*options.pid_max)});
    if (options.pids_from) {
      args.insert(args.end(), {"--pids-from", std::to_string(*options.pids_from)});
    }
    if (options.launcher_not_pid1) args.push_back("--child");
    if (!options.survivors_file.empty()) {
      args.insert(args.end(), {"--survivors", options.survivors_file});
    }
    if (options.user) args.insert(args.end(), {"--user", std::to_string(*options.user)});
    if (options.nproc) args.insert(args.end(), {"--nproc", std::to_string(*options.nproc)});
    if (options.nofile) args.insert(args.end(), {"--nofile", std::to_string(*options.nofile)});
  }
  if (options.user) {
    std::error_code ec;
    ::chown(data_.c_str(), *options.user, *options.user);
    for (auto it = fs::recursive_directory_iterator(data_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      ::lchown(it->path().c_str(), *options.user, *options.user);
    }
  }
  if (options.command.empty()) {
    args.push_back(LauncherBinary().string());
  } else {
    args.insert(args.end(), options.command.begin(), options.command.end());
  }

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = options.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (options.stallable_console || options.console_stalled_at_start) {
    // A description of its own: the launcher's must stay as it is.
    stall_fd_ = ::open(("/proc/self/fd/" + std::to_string(out[1])).c_str(),
                       O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(stall_fd_, 0) << "reopen the console pipe: " << std::strerror(errno);
  }
  if (options.console_stalled_at_start && stall_fd_ >= 0) {
    // No reader runs yet: once full, the pipe takes nothing until one does.
    FillPipe(stall_fd_);
    std::lock_guard lock(mu_);
    stalled_ = true;
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) {
    if (options.busy_cpu) PinTo(cpu);
    ::umask(options.umask);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::dup2(info[1], 3);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe("bwrap", argv.data(), envp.data());
    ::_exit(127);
  }
  bwrap_pid_ = pid;
  ::close(out[1]);
  ::close(err[1]);
  ::close(info[1]);

  // bubblewrap reports the launcher's host PID on the info descriptor as JSON.
  std::string info_text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(info[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    info_text.append(buf, static_cast<size_t>(n));
    if (info_text.find('}') != std::string::npos) break;
  }
  ::close(info[0]);
  {
    std::lock_guard lock(mu_);
    streams_open_ = 2;
  }
  readers_.emplace_back(&LauncherSandbox::ReadConsole, this, out[0], &stdout_);
  readers_.emplace_back(&LauncherSandbox::ReadConsole, this, err[0], &stderr_);
  auto at = info_text.find("\"child-pid\"");
  ASSERT_NE(at, std::string::npos) << "bubblewrap did not start the launcher: " << info_text
                                   << " stderr: " << (WaitExit(), Stderr());
  at = info_text.find(':', at);
  launcher_pid_ = static_cast<pid_t>(std::strtol(info_text.c_str() + at + 1, nullptr, 10));
  ASSERT_GT(launcher_pid_, 0);
}

bool LauncherSandbox::WaitForLine(std::string_view line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    // Newlines around both texts make only whole, finished lines match: "ready" is found neither
    // in "not ready" nor while its own newline has yet to arrive.
    std::string needle = "\n" + std::string(line) + "\n";
    if (("\n" + stdout_).find(needle) != std::string::npos) return true;
    if (OutputArrived().wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                                50ms)) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      return ("\n" + stdout_).find(needle) != std::string::npos;
    }
  }
}

bool LauncherSandbox::WaitForLineCount(size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    // Counts newlines, so a last line that is still being written does not count.
    size_t lines = static_cast<size_t>(std::count(stdout_.begin(), stdout_.end(), '\n'));
    if (lines >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    OutputArrived().wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 50ms));
  }
}

std::vector<std::string> LauncherSandbox::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  // Text after the last newline is left out: "a\nb\nc" gives "a" and "b".
  for (size_t nl; (nl = stdout_.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(stdout_.substr(start, nl - start));
  }
  return lines;
}

std::string LauncherSandbox::Stdout() const {
  std::lock_guard lock(mu_);
  return stdout_;
}

std::string LauncherSandbox::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

void LauncherSandbox::StallConsole() {
  ASSERT_GE(stall_fd_, 0) << "started without stallable_console";
  std::unique_lock lock(mu_);
  stalled_ = true;
  // A reader inside its read takes what comes first, then parks.
  lock.unlock();
  // The lock is released because a reader woken by these zeros needs mu_ to store its data and to
  // park.
  FillPipe(stall_fd_);
  lock.lock();
  // A stream that has ended also stops the wait, as its reader may be gone and would never park.
  ASSERT_TRUE(OutputArrived().wait_for(lock, 10s, [&] { return parked_ || streams_open_ < 2; }))
      << "the console reader did not stop";
  lock.unlock();
  // The reader may have emptied part of the pipe before it parked; now that nobody reads, a second
  // filling keeps the pipe full.
  FillPipe(stall_fd_);
}

void LauncherSandbox::ResumeConsole() {
  std::unique_lock lock(mu_);
  stalled_ = false;
  OutputArrived().notify_all();
  // This descriptor is a writer of the console pipe, so the stdout reader cannot meet the pipe's
  // end until it is closed.
  if (stall_fd_ >= 0) ::close(stall_fd_);
  stall_fd_ = -1;
  // WaitExit does not wait for the readers of a stalled console; if the sandbox has ended, that
  // wait is made up for here, so that the output is complete on return.
  if (exit_status_) OutputArrived().wait_for(lock, 10s, [&] { return streams_open_ == 0; });
}

std::optional<int> LauncherSandbox::WaitExit(std::chrono::milliseconds timeout) {
  if (exit_status_ || bwrap_pid_ <= 0) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(bwrap_pid_, &status, WNOHANG);
    if (r == bwrap_pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      StopBusyLoop(busy_pid_);
      // The console is complete once the readers have met the end of both
      // pipes, which comes as soon as the sandbox's last process is gone;
      // they may not have been scheduled yet.
      // A stalled console is read again only by ResumeConsole.
      std::unique_lock lock(mu_);
      OutputArrived().wait_for(lock, kStateDeadline,
                               [&] { return streams_open_ == 0 || stalled_; });
      return exit_status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Goes through the launcher's own view of the file system, and so needs the launcher to be alive.
// The leading slash is dropped, since an absolute right side would replace the prefix: with PID
// 4242, "/tmp/x" becomes /proc/4242/root/tmp/x.
fs::path LauncherSandbox::InsidePath(std::string_view sandbox_path) const {
  return fs::path("/proc/" + std::to_string(launcher_pid_) + "/root") /
         fs::path(sandbox_path).relative_path();
}

// Asks once without sleeping, and reaps bwrap if it has ended. The test is whether a status is
// present, so an exit with status 0 also counts as ended.
bool LauncherSandbox::Running() { return bwrap_pid_ > 0 && !WaitExit(0ms); }

void LauncherSandbox::Signal(int sig) {
  if (launcher_pid_ > 0) ::kill(launcher_pid_, sig);
}

NetnsSockets* LauncherSandbox::Sockets() {
  std::lock_guard lock(sockets_mu_);
  // A failed start is not repeated; its reason stays in sockets_error_ and sockets_gone_ for the
  // callers. A call before Start leaves the flag unset, so a later call can still try.
  if (!sockets_tried_ && launcher_pid_ > 0) {
    sockets_tried_ = true;
    sockets_ = NetnsSockets::Start(launcher_pid_, &sockets_error_, &sockets_gone_);
  }
  return sockets_.get();
}

void LauncherSandbox::InNetns(const std::function<void()>& fn) {
  NetnsSockets* sockets = Sockets();
  if (sockets == nullptr) {
    std::lock_guard lock(sockets_mu_);
    ADD_FAILURE() << "cannot reach the sandbox's network namespace: "
                  << (launcher_pid_ > 0 ? sockets_error_ : "the sandbox was not started");
    return;
  }
  ScopedSocketSource in(sockets);
  fn();
}

// Tries until something accepts, the time is up or the launcher has ended. The caller owns the
// returned descriptor and must close it; -1 means that no connection came about.
int LauncherSandbox::Connect(uint16_t port, std::chrono::milliseconds timeout,
                             std::string_view host) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  NetnsSockets* sockets = Sockets();
  if (sockets == nullptr) {
    std::lock_guard lock(sockets_mu_);
    // A launcher that has ended took its namespace along: nothing to reach,
    // as when nothing listens.
    if (launcher_pid_ > 0 && !sockets_gone_) {
      ADD_FAILURE() << "cannot reach the sandbox's network namespace: " << sockets_error_;
    }
    return -1;
  }
  // `host` must be a numeric address, as no name is looked up. A colon occurs in IPv6 addresses
  // but not in IPv4 ones, so it picks the family.
  const bool v6 = host.find(':') != std::string_view::npos;
  sockaddr_storage addr{};
  socklen_t addr_len;
  const std::string host_text(host);
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host_text.c_str(), &a->sin6_addr);
    addr_len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, host_text.c_str(), &a->sin_addr);
    addr_len = sizeof *a;
  }
  for (;;) {
    // Each attempt takes a new socket, because the state of a socket after a failed connect is not
    // specified.
    int fd = sockets->Socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) == 0) return fd;
      ::close(fd);
    }
    // Once the launcher has ended, nothing can come to listen any more.
    if (std::chrono::steady_clock::now() >= deadline || !Running()) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

void SetTimeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  // The time is split into whole seconds and the rest in microseconds: 1500 ms gives 1 and 500000.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

HttpReply HttpExchange(int fd, std::string_view request, bool head,
                       std::chrono::milliseconds timeout) {
  HttpReply reply;
  SetTimeouts(fd, timeout);
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "send: " << std::strerror(errno);
      return reply;
    }
    off += static_cast<size_t>(n);
  }
  // tcp::socket closes the descriptor it was given, so it gets a duplicate and `fd` remains open
  // for the caller.
  int own = ::dup(fd);
  SetCloexec(own);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(own, reinterpret_cast<sockaddr*>(&ss), &len);
  boost::asio::io_context ioc;
  tcp::socket sock(ioc);
  beast::error_code ec;
  sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), own, ec);
  if (ec) {
    ADD_FAILURE() << "assign: " << ec.message();
    ::close(own);
    return reply;
  }
  // Lives for this call only: bytes that arrive behind the answer may be read into it and are then
  // dropped, so a connection should have one answer outstanding at a time.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The answer to a HEAD request may announce a length without sending a body; the parser would
  // otherwise wait for bytes that never come.
  parser.skip(head);
  parser.body_limit(256 * 1024 * 1024);
  http::read(sock, buffer, parser, ec);
  if (ec) {
    ADD_FAILURE() << "reading the HTTP answer: " << ec.message();
    return reply;
  }
  auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  reply.reason = std::string(res.reason());
  for (const auto& field : res) {
    std::string name(field.name_string());
    // Callers must look headers up by lower-case name. Of a repeated header the last value
    // remains. The cast keeps negative char values away from tolower, which is not defined for
    // them.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(field.value());
  }
  reply.body = res.body();
  reply.keep_alive = res.keep_alive();
  return reply;
}

// Returns what has arrived when the peer closes, an error occurs or the time is up; the result
// does not tell these apart.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[8192];
  for (;;) {
    // The remaining time is computed anew in each round, so a peer that sends little by little
    // cannot stretch the total. Leaving at zero or below also keeps a negative value from poll,
    // which would wait without limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

HttpReply HttpGet(LauncherSandbox& sandbox, uint16_t port, std::string_view target) {
  int fd = sandbox.Connect(port);
  if (fd < 0) {
    ADD_FAILURE() << "no connection to port " << port << "; console:\n"
                  << sandbox.Stdout() << "stderr:\n"
                  << sandbox.Stderr();
    return {};
  }
  // The descriptor is closed after this one answer, so the request tells the server not to keep
  // the connection.
  std::string request =
      "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  HttpReply reply = HttpExchange(fd, request);
  ::close(fd);
  return reply;
}

}  // namespace kelto::testing
