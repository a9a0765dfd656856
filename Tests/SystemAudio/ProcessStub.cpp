// A stand-in for an application's process in the attribution tests: copies of it are laid out in
// application bundles and started, so that real processes run from those paths. It does nothing
// but wait: it reads its standard input until end of file (so it ends with the test that started
// it, however that test ends) or, when it has no readable input, sleeps until it is killed.

#include <unistd.h>

#include <cerrno>

int main() {
  char buffer[256];
  for (;;) {
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count == 0) return 0;
    if (count < 0 && errno != EINTR) break;
  }
  for (;;) ::pause();
}
