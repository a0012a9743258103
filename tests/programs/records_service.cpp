// log_records (log_record.h) as a service, which gets no arguments: the
// frontend (it alone has `wwwroot`) writes tag F, the backend tag B, each
// 8 records of 256 bytes a write (within PIPE_BUF, so the relay never
// splits a write), one write a millisecond. It ends after the number of
// records given in the one variable of its own that each service has, the
// frontend's `backend_prefix` and the backend's `listen` (none or 0:
// never). It execs log_records from its own folder.
#include <unistd.h>

#include <cstdlib>
#include <string>

int main() {
  const bool frontend = std::getenv("wwwroot") != nullptr;
  const char* limit = std::getenv(frontend ? "backend_prefix" : "listen");
  const std::string count =
      std::to_string(limit != nullptr ? std::strtoull(limit, nullptr, 10) : 0);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 127;
  std::string program(self, static_cast<size_t>(n));
  program = program.substr(0, program.rfind('/') + 1) + "log_records";
  const char* argv[] = {
      program.c_str(), frontend ? "F" : "B", count.c_str(), "8", "1000", "", "256", nullptr};
  ::execv(program.c_str(), const_cast<char* const*>(argv));
  return 127;
}
