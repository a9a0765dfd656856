// The floor under the host's start: a C program that does only what the host must do before its
// hello, connect to the app's socket and write one frame, and none of the checks the host makes
// first (no bundle lookup, no signatures). HostBenchmarks starts it the way a browser starts the
// host.
//
//   HostStartFloor <socket path> <frame payload>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof address.sun_path) return 2;
  strcpy(address.sun_path, argv[1]);
  const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0 || connect(connection, (const struct sockaddr*)&address, sizeof address) != 0) {
    return 1;
  }
  const size_t length = strlen(argv[2]);
  unsigned char frame[4 + 4096];
  if (length > 4096) return 2;
  frame[0] = (unsigned char)(length & 0xff);
  frame[1] = (unsigned char)((length >> 8) & 0xff);
  frame[2] = (unsigned char)((length >> 16) & 0xff);
  frame[3] = (unsigned char)((length >> 24) & 0xff);
  memcpy(frame + 4, argv[2], length);
  size_t written = 0;
  while (written < 4 + length) {
    const ssize_t count = send(connection, frame + written, 4 + length - written, MSG_NOSIGNAL);
    if (count <= 0) return 1;
    written += (size_t)count;
  }
  close(connection);
  return 0;
}
