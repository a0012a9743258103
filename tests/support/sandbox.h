// The real launcher, run as PID 1 of a private mount, PID and network
// namespace (bubblewrap), with /data and /rel bound to per-test directories.
//
// Inside, the root is a tmpfs holding /usr (and the /bin, /lib, /lib64,
// /sbin links), /etc, /dev, /proc, a fresh /tmp, the project's build tree at
// its host path (so test programs run by absolute path), /data and /rel.
// The network namespace has only its loopback, which is up; Connect() opens
// TCP connections inside it, so every sandbox has its own ports. This works
// for root and for an ordinary user alike: the sockets are made in the
// namespace by a helper process (tests/support/netns_sockets.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kelto::testing {

using namespace std::chrono_literals;

class NetnsSockets;

// How long the waits below look at most, unless told otherwise: a safety net
// against a hang only, far beyond what a busy 2-CPU machine makes of any
// wait of the suite. A test waits for a state; it never needs the deadline
// to pass to go on.
inline constexpr std::chrono::milliseconds kStateDeadline = 60s;

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds when
// the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers; they fail the current test on an I/O error.
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// Paths of the build.
std::filesystem::path LauncherBinary();
std::filesystem::path FrontendBinary();
// A program built from tests/programs/<name>.cpp.
std::filesystem::path TestProgram(std::string_view name);
// The packaged defaults of packaging/rel/.
std::filesystem::path PackagedRelDir();

struct SandboxOptions {
  // Fill /rel with the packaged files: config.default.json,
  // index.default.html, failure.html and KeltoFrontend_linux.
  bool packaged_rel = true;
  // The launcher's file-creation mask.
  mode_t umask = 022;
  // Run the launcher without any capability: root that cannot bypass file
  // permissions, so a directory of mode 000 cannot be searched.
  bool drop_capabilities = false;
  // The launcher's whole environment.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  // The launcher's working directory inside the sandbox.
  std::string cwd = "/";
  // Further host paths bound read-write at the given sandbox paths.
  std::vector<std::pair<std::filesystem::path, std::string>> binds;

  // The process state the launcher inherits. When any of these is set,
  // bubblewrap runs tests/programs/launcher_wrapper, which changes it and
  // then execs the launcher (as PID 1), or runs it as its child.
  bool sigchld_ignored = false;  // SIGCHLD set to SIG_IGN
  std::vector<int> closed_fds;   // standard descriptors closed
  // The launcher runs as the wrapper's child; the wrapper passes SIGTERM,
  // SIGINT and SIGHUP on to it, as a container engine's init does.
  bool launcher_not_pid1 = false;
  bool term_pending = false;  // SIGTERM blocked and pending at the exec
  // With launcher_not_pid1: once the launcher has ended, the wrapper writes
  // the processes still alive in the PID namespace to this file (a sandbox
  // path), one "PID NAME" a line.
  std::string survivors_file;
  // The PID namespace's largest PID, and the PIDs below which are used up
  // before the launcher starts (see launcher_wrapper).
  std::optional<unsigned> pid_max;
  std::optional<unsigned> pids_from;
  // No /proc in the sandbox.
  bool no_proc = false;
  std::optional<uid_t> user;       // user and group ID; /data is given to it
  std::optional<unsigned> nproc;   // RLIMIT_NPROC (binds only users but root)
  std::optional<unsigned> nofile;  // RLIMIT_NOFILE, soft and hard
  // Fresh tmpfs mounts of the given size in bytes at the given sandbox
  // paths, made after every bind (so one may lie below /data, hiding what
  // the host directory holds there). Tests reach them through InsidePath.
  std::vector<std::pair<uint64_t, std::string>> tmpfs;
  // Lets the test stall the console (StallConsole).
  bool stallable_console = false;
  // The console stalled before the launcher starts, so that not even its
  // first line can be written, until ResumeConsole. Implies
  // stallable_console.
  bool console_stalled_at_start = false;
  // The sandbox kept on one CPU of the test's, beside a busy loop on that
  // CPU for as long as the launcher runs: races that a quiet machine hides
  // show there.
  bool busy_cpu = false;
  // The program run in the launcher's place, with its arguments: a tool
  // that runs the launcher itself (valgrind), or another init to measure
  // the launcher against. Empty: the launcher.
  std::vector<std::string> command;
};

class LauncherSandbox {
 public:
  // Makes the per-test directories; starts nothing.
  LauncherSandbox();
  // Kills the sandbox if it still runs.
  ~LauncherSandbox();
  LauncherSandbox(const LauncherSandbox&) = delete;
  LauncherSandbox& operator=(const LauncherSandbox&) = delete;

  // Host paths bound at /data and /rel. /data's host directory exists and is
  // empty until the test fills it.
  const std::filesystem::path& data() const { return data_; }
  const std::filesystem::path& rel() const { return rel_; }
  // Host path of `sandbox_path` under /data (e.g. "/data/logs/x" ->
  // data()/logs/x).
  std::filesystem::path HostPath(std::string_view sandbox_path) const;

  // Starts the launcher. Fails the test when bubblewrap cannot start it.
  void Start(const SandboxOptions& options = {});

  // Waits until the console holds a line equal to `line`; true when it does.
  bool WaitForLine(std::string_view line, std::chrono::milliseconds timeout = kStateDeadline);
  // Waits until the console holds `count` lines or more; true when it does.
  bool WaitForLineCount(size_t count, std::chrono::milliseconds timeout = kStateDeadline);
  // The complete console lines so far (without their newlines).
  std::vector<std::string> Lines() const;
  // Console output so far, byte for byte.
  std::string Stdout() const;
  // What bubblewrap and the launcher wrote to standard error.
  std::string Stderr() const;

  // A reader of the console that stops reading, with the console's pipe
  // full: from now on no write to it can go through until ResumeConsole.
  // The bytes that fill it are never part of Stdout(). REQUIRES: started
  // with stallable_console.
  void StallConsole();
  // Reads the console again, and from then on to its end.
  void ResumeConsole();

  // Waits for the launcher to end: its exit status, or 128 + the signal that
  // ended it; nullopt on timeout. Once it has returned a status, Lines(),
  // Stdout() and Stderr() hold everything the sandbox wrote.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = kStateDeadline);
  bool Running();
  // Sends `sig` to the launcher from outside its PID namespace, as a
  // container engine does (with launcher_not_pid1, to the wrapper, which
  // passes the stop signals on).
  void Signal(int sig);
  // The launcher's PID as the host sees it (with launcher_not_pid1, the
  // wrapper's).
  pid_t HostPid() const { return launcher_pid_; }
  // The host's path to `sandbox_path` as the launcher sees it (through
  // /proc/<pid>/root): also what a tmpfs mount holds. Valid while the
  // launcher runs.
  std::filesystem::path InsidePath(std::string_view sandbox_path) const;

  // A connected TCP socket to `host`:`port` inside the sandbox's network
  // namespace ("127.0.0.1" or "::1"), retried until `timeout`; -1 when no
  // connection could be made by then, or at once once the launcher has
  // ended.
  int Connect(uint16_t port, std::chrono::milliseconds timeout = kStateDeadline,
              std::string_view host = "127.0.0.1");
  // Runs `fn` on the calling thread such that every socket that this thread
  // makes meanwhile with socket(2) belongs to the sandbox's network
  // namespace (and stays there). Threads that `fn` starts make theirs in the
  // host's; they call InNetns themselves. Fails the test when the namespace
  // cannot be reached.
  void InNetns(const std::function<void()>& fn);

 private:
  void ReadConsole(int fd, std::string* into);
  // The socket maker in the sandbox's network namespace, started on first
  // use; null (with the reason in `sockets_error_`) when it cannot be.
  NetnsSockets* Sockets();

  TempDir dir_;
  std::filesystem::path data_;
  std::filesystem::path rel_;
  pid_t bwrap_pid_ = -1;
  pid_t launcher_pid_ = -1;
  std::optional<int> exit_status_;
  mutable std::mutex mu_;
  std::string stdout_;
  std::string stderr_;
  int streams_open_ = 0;  // console pipes not at their end yet; guarded by mu_
  bool stalled_ = false;  // the console is not read; guarded by mu_
  bool parked_ = false;   // its reader has seen that and waits; guarded by mu_
  int stall_fd_ = -1;     // a non-blocking writer of the console's pipe, or -1
  pid_t busy_pid_ = -1;   // the busy loop of busy_cpu, or -1
  std::vector<std::thread> readers_;
  std::mutex sockets_mu_;
  std::unique_ptr<NetnsSockets> sockets_;  // guarded by sockets_mu_
  bool sockets_tried_ = false;             // guarded by sockets_mu_
  bool sockets_gone_ = false;              // the launcher ended first; guarded by sockets_mu_
  std::string sockets_error_;              // guarded by sockets_mu_
};

// One HTTP answer as the client saw it.
struct HttpReply {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool keep_alive = false;
};

// Writes `request` (raw bytes) on `fd` and reads one answer with a real HTTP
// parser; `head` for the answer to a HEAD request. Fails the test on a
// transport or parse error and returns status 0.
HttpReply HttpExchange(int fd, std::string_view request, bool head = false,
                       std::chrono::milliseconds timeout = kStateDeadline);
// Reads from `fd` until the peer closes it or `timeout` passes.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout = kStateDeadline);
// A GET of `target` on a new connection to the sandbox, with Connection: close.
HttpReply HttpGet(LauncherSandbox& sandbox, uint16_t port, std::string_view target = "/");

}  // namespace kelto::testing
