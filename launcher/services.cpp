#include "launcher/services.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fsops/fsops.h"
#include "launcher/child_runner/process.h"
#include "launcher/child_runner/program_lookup.h"
#include "launcher/console.h"
#include "launcher/exception_text.h"
#include "launcher/lifecycle.h"
#include "launcher/shell_log/active_path.h"
#include "launcher/shell_log/gzip_file.h"
#include "launcher/shell_log_report.h"
#include "launcher/shell_log_settings.h"

namespace kelto {

std::shared_ptr<ShellLogWriter> FrontendShellLogger;
std::shared_ptr<ShellLogWriter> BackendShellLogger;

namespace {

// The service tasks, for the launcher's end to join. Written by the main
// thread only. Never destroyed: the process ends under running tasks where
// the main thread cannot end them (EndLauncher).
std::vector<std::thread>& Tasks() {
  static auto* tasks = new std::vector<std::thread>;
  return *tasks;
}

// How many started services write through each writer. The main thread
// adds one before the service's task starts, and hands the task its
// writer's count; the last service of a writer to end closes it, after
// its last write, so that a writer shared by both services is closed once
// both are done. Never destroyed, like the tasks.
std::atomic<int>& UsersOf(const ShellLogWriter* writer) {
  static auto* users = new std::map<const ShellLogWriter*, std::atomic<int>>;
  return (*users)[writer];
}

// For a service's end, once nothing more of it can reach `writer`.
void EndUse(ShellLogWriter& writer, std::atomic<int>& users) {
  if (users.fetch_sub(1, std::memory_order_acq_rel) == 1) writer.Close();
}

// What differs between the two services.
struct ServiceTexts {
  const char* not_enabled;
  const char* entry_missing;
  const char* run_failed;
};

constexpr ServiceTexts kFrontendTexts{
    "Frontend Not Enable.",
    "frontend entrypoint not exists",
    "failed start frontend or frontend exited with error: ",
};
constexpr ServiceTexts kBackendTexts{
    "Backend Not Enable.",
    "backend entrypoint not exists",
    "failed start backend or backend exited with error: ",
};

// An entry that exists as written is present. One without "/" is run from
// the launcher's PATH (the run's own lookup), so it is present also when
// that lookup finds it.
bool EntryPresent(const std::string& entry) {
  auto [exists, err] = fsops::PathExists(entry);
  if (exists && err.ok()) return true;
  return entry.find('/') == std::string::npos && LookupProgram(entry).err.ok();
}

std::shared_ptr<ShellLogWriter> FrontendWriter(const ShellLogJSON& settings) {
  auto writer = InitLogger(settings);
  ReportShellLogOnConsole(*writer, "frontend");
  return writer;
}

// Two writers on one file would each count its size and rotate it on their
// own, renaming the file under the other. A backend whose log file is the
// frontend's, however it is spelt, therefore shares the frontend's writer
// (and its settings).
std::shared_ptr<ShellLogWriter> BackendWriter(const ShellLogJSON& settings) {
  auto writer = InitLogger(settings);
  if (FrontendShellLogger &&
      shell_log::SameLogFile(FrontendShellLogger->ActivePath(), writer->ActivePath())) {
    ReportShellLogOnConsole(*FrontendShellLogger, "frontend and backend");
    return FrontendShellLogger;
  }
  ReportShellLogOnConsole(*writer, "backend");
  return writer;
}

// The service task: the end of the run that the main thread started
// (relaying the child's output, then collecting it), its failure line, the
// writer let go of, then done.
void RunService(SpawnedProcess& spawned, ShellLogWriter* writer, std::atomic<int>* users,
                const char* run_failed) {
  try {
    Error err = FinishProcess(spawned, *writer);
    if (!err.ok()) PrintLine(run_failed, err.text());
  } catch (const std::exception& e) {
    PrintLine(run_failed, ExceptionText(e));
  }
  // The relay has ended, so all the run wrote has been handed to the
  // writer. Before done, so that the line of what the log lost comes before
  // "All Task Stopped." and the end of a stop.
  EndUse(*writer, *users);
  runningServices.Done();
}

// How the stop treats a service with these settings.
ChildStop StopOf(int signal, const std::optional<int32_t>& grace_seconds) {
  ChildStop stop;
  stop.signal = signal;
  if (grace_seconds) stop.grace = std::chrono::seconds(*grace_seconds);
  return stop;
}

// SpawnProcess, where a run that cannot even be prepared (no memory) fails
// like any other.
Error SpawnService(const std::string& entry, const std::vector<std::string>& env,
                   const ChildStop& stop, SpawnedProcess* spawned) {
  try {
    return SpawnProcess(entry, env, stop, spawned);
  } catch (const std::exception& e) {
    return Error::Make(ExceptionText(e));
  }
}

// The task of the service whose child is `spawned`.
void StartTask(SpawnedProcess spawned, ShellLogWriter* writer, std::atomic<int>* users,
               const char* run_failed) {
  try {
    // Room first: a thread made must be kept, to be joined at the end.
    Tasks().reserve(Tasks().size() + 1);
    Tasks().emplace_back([spawned = std::move(spawned), writer, users, run_failed]() mutable {
      RunService(spawned, writer, users, run_failed);
    });
  } catch (const std::exception& e) {
    // No task, so no run: the child is killed and collected (as `spawned`
    // goes), and the run is reported as one that failed to start.
    spawned = SpawnedProcess();
    PrintLine(run_failed, "start task: " + ExceptionText(e));
    EndUse(*writer, *users);
    runningServices.Done();
  }
}

void StartService(bool enabled, const std::string& entry, const ServiceTexts& texts,
                  std::shared_ptr<ShellLogWriter>& slot,
                  const std::function<std::shared_ptr<ShellLogWriter>()>& make_writer,
                  std::vector<std::string> env, const ChildStop& stop) {
  if (!enabled) {
    PrintLine(texts.not_enabled);
    return;
  }
  if (!EntryPresent(entry)) {
    PrintLine(texts.entry_missing);
    return;
  }
  slot = make_writer();
  std::atomic<int>& users = UsersOf(slot.get());
  runningServices.Add();
  // The child is started here, and only then its task, which relays its
  // output and waits for its end: the child does not wait for a thread to
  // be made and run. Until the task reads it, the pipe holds what the child
  // writes.
  SpawnedProcess spawned;
  if (Error err = SpawnService(entry, env, stop, &spawned); !err.ok()) {
    PrintLine(texts.run_failed, err.text());
    runningServices.Done();
    return;
  }
  users.fetch_add(1, std::memory_order_relaxed);
  StartTask(std::move(spawned), slot.get(), &users, texts.run_failed);
}

}  // namespace

std::shared_ptr<ShellLogWriter> InitLogger(const ShellLogJSON& settings) {
  return std::make_shared<ShellLogWriter>(ShellLogSettings(settings));
}

void EndServiceThreads() {
  for (std::thread& task : Tasks()) {
    if (task.joinable()) task.join();
  }
  Tasks().clear();
  // A backup of 100 MiB takes seconds to compress: the end does not wait
  // for it, and the backup stays as it is.
  shell_log::GiveUpCompressing();
  if (FrontendShellLogger) FrontendShellLogger->EndHousekeeping();
  if (BackendShellLogger) BackendShellLogger->EndHousekeeping();
}

void StartFrontend() {
  const FrontendJSON& fe = ConfigData.Frontend;
  StartService(
      fe.Enable, fe.EntryPoint, kFrontendTexts, FrontendShellLogger,
      [&] { return FrontendWriter(fe.ShellLog); },
      {
          makeEnvMember("listen", fe.ListenAddr),
          makeEnvMember("wwwroot", fe.WWWRoot),
          makeEnvMember("backend_prefix", fe.BackendProxy.Prefix),
          makeEnvMember("backend_target", fe.BackendProxy.ProxyTaret),
      },
      StopOf(fe.StopSignal, fe.StopGraceSeconds));
}

void StartBackend() {
  const BackendJSON& be = ConfigData.Backend;
  StartService(
      be.Enable, be.EntryPoint, kBackendTexts, BackendShellLogger,
      [&] { return BackendWriter(be.ShellLog); }, {makeEnvMember("listen", be.ListenAddr)},
      StopOf(be.StopSignal, be.StopGraceSeconds));
}

}  // namespace kelto
