// Plays a new version of the app that an update starts, for the tests of the relaunch:
//
//   RelaunchProbe <report file>
//       tells the app that started it that it has started, and writes to the file what it
//       inherited before and what was left after:
//         inherited <descriptor> …          those open beyond standard input, output and error
//         named <descriptor>                the one that the update's variable names
//         after open=<0|1> variable=<0|1>   whether that one is still open, and the variable set

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Platform/UpdateFramework/StandardUpdaterController.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string report = "inherited";
  DIR* descriptors = ::opendir("/proc/self/fd");
  if (descriptors == nullptr) return 3;
  while (const dirent* entry = ::readdir(descriptors)) {
    const int descriptor = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || descriptor <= STDERR_FILENO ||
        descriptor == ::dirfd(descriptors))
      continue;
    report += " " + std::to_string(descriptor);
  }
  ::closedir(descriptors);
  const char* named = std::getenv(velloran::relaunchStartedVariable);
  const std::string number = named != nullptr ? named : "none";
  report += "\nnamed " + number + "\n";

  velloran::tellRelaunchingAppStarted();

  const bool open = named != nullptr && ::fcntl(std::atoi(number.c_str()), F_GETFD) >= 0;
  const bool variable = std::getenv(velloran::relaunchStartedVariable) != nullptr;
  report += "after open=" + std::to_string(open) + " variable=" + std::to_string(variable) + "\n";
  std::ofstream(argv[1]) << report;
  return 0;
}
