// A program that installs the crash handler and then crashes, for the tests of what a crash report
// holds. Usage: CrashHandlerProbe <reports folder> <where> [<how>], where <where> is
//   main                    the main thread, which the handler gives an alternate signal stack
//   thread                  a thread of its own that, as the app's threads do, takes an alternate
//                           signal stack when it starts
//   thread-no-stack         a thread of its own without an alternate signal stack
//   thread-alternate-stack  a thread of its own that set up an alternate signal stack itself
//   pool                    a job of the shared pool of threads
//   queue                   a job of a dispatch queue
//   emulation               an I/O block on the emulated audio system's I/O thread
//   wait                    nothing: waits for a signal that another process sends
// and <how> is
//   fault       (the default) a write to address 16 in crashHere(), called from callCrashHere()
//   null-call   a call through a null function pointer in callThroughNull()
//   overflow    a recursion in overflowStack() that overflows the thread's stack
// Before it crashes the probe prints where the code of those functions lies, one line each:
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
#include "Platform/Dispatch/AlternateSignalStack.hpp"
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

void (*volatile nullFunction)() = nullptr;

[[gnu::noinline]] void callThroughNull() {
  nullFunction();
  asm volatile("" ::: "memory");
}

volatile bool goDeeper = true;

// Each call keeps a frame of over a kilobyte until the stack runs out.
[[gnu::noinline]] int overflowStack(int depth) {
  volatile char frame[1024];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  if (goDeeper) return overflowStack(depth + 1) + frame[0];
  return frame[0];
}

void (*crash)() = callCrashHere;

template <class Function>
bool printRange(const char* name, Function* function) {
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
         const AudioTimeStamp&) { crash(); });
  AudioSystem::deviceStart(aggregate, proc);
  AudioSystemScript::startIOThread(64, std::chrono::milliseconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velloran;
  if (argc != 3 && argc != 4) return 2;
  const std::string where = argv[2];
  const std::string how = argc == 4 ? argv[3] : "fault";
  if (how == "null-call") {
    crash = callThroughNull;
  } else if (how == "overflow") {
    crash = [] { overflowStack(0); };
  } else if (how != "fault") {
    return 2;
  }
  if (!CrashHandler::install(argv[1], loadedImages())) return 3;
  if (!printRange("crashHere", crashHere) || !printRange("callCrashHere", callCrashHere) ||
      !printRange("callThroughNull", callThroughNull) ||
      !printRange("overflowStack", overflowStack)) {
    return 4;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  if (where == "main") {
    crash();
  } else if (where == "thread" || where == "thread-no-stack" || where == "thread-alternate-stack") {
    std::thread([&] {
      if (where == "thread") AlternateSignalStack::forThisThread();
      if (where == "thread-alternate-stack") setAlternateStack();
      crash();
    }).join();
  } else if (where == "pool") {
    globalExecutor()->enqueue(crash);
  } else if (where == "queue") {
    DispatchQueue::make("probe")->async(crash);
  } else if (where == "emulation") {
    crashOnTheEmulationsThread();
  } else if (where != "wait") {
    return 2;
  }
  // Whatever crashes ends the process; a probe that did not crash says so by ending on its own.
  for (int second = 0; second < 20; ++second) ::sleep(1);
  return 1;
}
