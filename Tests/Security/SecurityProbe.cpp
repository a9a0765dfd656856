// A small program that the security tests run, copy and sign.
//
//   SecurityProbe self
//       prints "<identifier> <team>" of its own signature, or "unsigned"
//   SecurityProbe self-again
//       checks its own signature twice and prints "signed" or "unsigned" and how many bytes the
//       second check read
//   SecurityProbe connect <abstract socket name> <user id or -> [<program>]
//       becomes that user (when given), connects, sends "R", then waits: at end of input or on "q"
//       it exits; on "x" it runs <program> with the arguments "hold <descriptor>", handing the
//       socket on
//   SecurityProbe hold <descriptor>
//       sends "E" on the descriptor and waits for its end of input

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "Platform/Security/CodeSigning.hpp"

namespace {

// The bytes this process has read so far, through any file.
unsigned long long bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string name;
  unsigned long long value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}

int waitForEnd(int descriptor) {
  char byte = 0;
  while (::read(descriptor, &byte, 1) > 0) {
  }
  return 0;
}

int connectTo(const std::string& name, const char* user, const char* program) {
  if (std::strcmp(user, "-") != 0) {
    const auto id = static_cast<uid_t>(std::strtoul(user, nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) return 3;
  }
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof address.sun_path) return 3;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0) return 4;
  if (::write(socket, "R", 1) != 1) return 5;
  char command = 0;
  if (::read(socket, &command, 1) != 1 || command == 'q') return 0;
  if (command == 'x' && program != nullptr) {
    const std::string descriptor = std::to_string(socket);
    ::execl(program, program, "hold", descriptor.c_str(), static_cast<char*>(nullptr));
    return 6;
  }
  return waitForEnd(socket);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "self") {
    const auto information = velloran::CodeSigning::selfSigningInformation();
    if (information) {
      std::printf("%s %s\n", information->identifier.c_str(), information->teamIdentifier.c_str());
    } else {
      std::printf("unsigned\n");
    }
    return 0;
  }
  if (mode == "self-again") {
    velloran::CodeSigning::selfSigningInformation();
    const auto before = bytesRead();
    const bool isSigned = velloran::CodeSigning::selfSigningInformation().has_value();
    std::printf("%s %llu\n", isSigned ? "signed" : "unsigned", bytesRead() - before);
    return 0;
  }
  if (mode == "connect" && (argc == 4 || argc == 5)) {
    return connectTo(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  }
  if (mode == "hold" && argc == 3) {
    const int descriptor = std::atoi(argv[2]);
    if (::write(descriptor, "E", 1) != 1) return 5;
    return waitForEnd(descriptor);
  }
  return 2;
}
