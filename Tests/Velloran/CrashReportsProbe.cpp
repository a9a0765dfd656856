// A stand-in for the app's launch, for the end-to-end tests of crash reports. Run from inside an
// app bundle whose information dictionary names the test's endpoint:
//   enable-and-crash   switch reports on (as the checkbox does), then crash with SIGSEGV
//   enable-and-abort   the same, ending with abort()
//   disable            switch reports off
//   enable             switch reports on, send what is waiting, exit
//   launch             start reports as the app's launch does, send what is waiting, exit
//   launch-and-crash   the same, then crash
//   enable-and-hang    switch reports on, serve a main loop, stop answering for 3 seconds
// Prints "reporting=<0|1>" before it ends normally.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Concurrency/Executor.hpp"
#include "Platform/CrashReporting/CrashReporting.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Velloran/CrashReports.hpp"

namespace {

using namespace std::chrono_literals;

volatile std::uintptr_t faultAddress = 16;

[[gnu::noinline]] void crashHere() {
  *reinterpret_cast<volatile int*>(faultAddress) = 1;
}

[[gnu::noinline]] void blockTheMainThread() {
  std::this_thread::sleep_for(3s);
}

void launch() {
  if (velloran::UserDefaults::standard()->boolForKey(velloran::kSendsCrashReportsKey)) {
    velloran::startCrashReports();
  }
}

// Serves the main loop for `duration`.
void serve(velloran::RunLoop& loop, std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  loop.runUntil([&] { return std::chrono::steady_clock::now() >= end; });
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velloran;
  const std::string mode = argc > 1 ? argv[1] : "";
  const auto loop = RunLoop::make();
  setMainExecutor(loop);
  const auto client = liveCrashReportsClient();

  if (mode == "enable-and-crash" || mode == "enable-and-abort") {
    client.setEnabled(true);
    if (mode == "enable-and-crash") crashHere();
    std::abort();
  } else if (mode == "disable") {
    client.setEnabled(false);
  } else if (mode == "enable") {
    client.setEnabled(true);
  } else if (mode == "launch" || mode == "launch-and-crash") {
    launch();
    if (mode == "launch-and-crash") crashHere();
  } else if (mode == "enable-and-hang") {
    client.setEnabled(true);
    serve(*loop, 600ms);
    blockTheMainThread();
    // Answer again while the report goes out.
    serve(*loop, 1500ms);
  } else {
    std::fprintf(stderr, "unknown mode \"%s\"\n", mode.c_str());
    return 2;
  }
  CrashReporting::flush(10s);
  std::printf("reporting=%d\n", CrashReporting::isEnabled() ? 1 : 0);
  CrashReporting::close();
  setMainExecutor(nullptr);
  return 0;
}
