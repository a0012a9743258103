// A service that reports what it was given: argument zero, then every
// environment entry, one per line, each behind a tag.
#include <unistd.h>

#include <string>

extern char** environ;

int main(int, char** argv) {
  std::string out = "argv0=" + std::string(argv[0]) + "\n";
  for (char** e = environ; *e != nullptr; ++e) out += "env:" + std::string(*e) + "\n";
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
  return 0;
}
