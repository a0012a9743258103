// The placeholder frontend: announces its start and ends. It reads no
// argument, variable, file or socket.
#include <unistd.h>

int main() {
  static const char kLine[] = "Kelto Frontend Start...\n";
  // The outcome is not examined: with standard output closed the line is lost
  // and the status is still 0.
  (void)!::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
  return 0;
}
