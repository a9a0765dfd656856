// A program that installs the crash handler and then crashes, for the tests of what a crash report
// holds. Usage: CrashHandlerProbe <reports folder> <where>, where <where> is
//   main                    the main thread, which the handler gives an alternate signal stack
//   thread                  a thread of its own, without an alternate signal stack
//   thread-alternate-stack  a thread of its own that set up an alternate signal stack
//   pool                    a job of the shared pool of threads
//   queue                   a job of a dispatch queue
//   emulation               an I/O block on the emulated audio system's I/O thread
//   wait                    nothing: waits for a signal that another process sends
// Every crash is a write to address 16 in crashHere(), called from callCrashHere(). Before it
// crashes the probe prints where the code of both functions lies, one line each:
//   <name> <first address> <address after the last>   (hexadecimal)
// and then "ready".
#define UNW_LOCAL_ONLY
#include <libunwind.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "Concurrency/Executor.hpp"
#include "Platform/CoreAudio/AudioSystem.hpp"
#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "Platform/CrashReporting/CrashHandler.hpp"
#include "Platform/CrashReporting/LoadedImages.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/Foundation/PlistValue.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace {

volatile std::uintptr_t faultAddress = 16;

// Left uninstrumented, so that the faulting instruction is this function's own store and not a
// check that ThreadSanitizer would make first.
[[gnu::noinline]] __attribute__((no_sanitize("thread"))) void crashHere() {
  *reinterpret_cast<volatile int*>(faultAddress) = 1;
}

[[gnu::noinline]] void callCrashHere() {
  crashHere();
  // Not a tail call: this function's frame stays on the stack under crashHere's.
  asm volatile("" ::: "memory");
}

bool printRange(const char* name, void (*function)()) {
  unw_proc_info_t info{};
  if (unw_get_proc_info_by_ip(unw_local_addr_space,
                              reinterpret_cast<unw_word_t>(reinterpret_cast<void*>(function)),
                              &info, nullptr) != 0) {
    return false;
  }
  std::printf("%s 0x%llx 0x%llx\n", name, static_cast<unsigned long long>(info.start_ip),
              static_cast<unsigned long long>(info.end_ip));
  return true;
}

void setAlternateStack() {
  static thread_local char memory[64 * 1024];
  stack_t alternate{};
  alternate.ss_sp = memory;
  alternate.ss_size = sizeof memory;
  ::sigaltstack(&alternate, nullptr);
}

// Starts the emulated audio system's I/O thread with one running I/O block that crashes.
void crashOnTheEmulationsThread() {
  using namespace velloran;
  AudioSystemScript::setDefaultOutputDevice(
      AudioSystemScript::addDevice({.uid = "Speakers", .outputStreams = {2}}));
  AudioObjectID aggregate = 0;
  AudioSystem::createAggregateDevice(
      PlistValue::Dictionary{
          {"name", "Probe"},
          {"uid", UUID::random().uuidString()},
          {"master", "Speakers"},
          {"subdevices", PlistValue::Array{PlistValue::Dictionary{{"uid", "Speakers"}}}},
      },
      aggregate);
  AudioDeviceIOProcID proc = nullptr;
  AudioSystem::createIOProcIDWithBlock(
      proc, aggregate, nullptr,
      [](const AudioTimeStamp&, const AudioBufferList&, const AudioTimeStamp&, AudioBufferList&,
         const AudioTimeStamp&) { callCrashHere(); });
  AudioSystem::deviceStart(aggregate, proc);
  AudioSystemScript::startIOThread(64, std::chrono::milliseconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velloran;
  if (argc != 3) return 2;
  const std::string where = argv[2];
  if (!CrashHandler::install(argv[1], loadedImages())) return 3;
  if (!printRange("crashHere", crashHere) || !printRange("callCrashHere", callCrashHere)) return 4;
  std::printf("ready\n");
  std::fflush(stdout);

  if (where == "main") {
    callCrashHere();
  } else if (where == "thread" || where == "thread-alternate-stack") {
    std::thread([&] {
      if (where == "thread-alternate-stack") setAlternateStack();
      callCrashHere();
    }).join();
  } else if (where == "pool") {
    globalExecutor()->enqueue(callCrashHere);
  } else if (where == "queue") {
    DispatchQueue::make("probe")->async(callCrashHere);
  } else if (where == "emulation") {
    crashOnTheEmulationsThread();
  } else if (where != "wait") {
    return 2;
  }
  // Whatever crashes ends the process; a probe that did not crash says so by ending on its own.
  for (int second = 0; second < 20; ++second) ::sleep(1);
  return 1;
}
