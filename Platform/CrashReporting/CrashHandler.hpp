#pragma once

#include <filesystem>
#include <span>

#include "Platform/CrashReporting/LoadedImages.hpp"

namespace velloran {

// The process's handler of fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP,
// SIGSYS). On a crash it writes a pending report into `folder`, "<milliseconds>-<pid>.crash",
// through a ".partial" file that is renamed once complete (under the folder's writer lock, see
// PartialFiles.hpp), with nothing but async-signal-safe calls: the signal, its code and (for a
// signal the kernel raised) the fault address, the crashing thread, that thread's stack from the
// interrupted instruction on, and the images collected when the handler was installed. Then it puts
// back the disposition the signal had before (the default action when it was ignored) and raises
// the signal again, so the process ends as it would have without the handler.
//
// The report is line-based text:
//   velloran-crash 1
//   time <milliseconds since 1970>
//   signal <number> <code, signed> <fault address, hexadecimal, or "-" for a signal sent by a
//          process rather than raised by the kernel (a code of zero or less)>
//   thread <id> <process id>
//   frame <address, hexadecimal>        innermost first; when the interrupted instruction could
//                                       not be fetched (a call through a null pointer), its own
//                                       address (0x0), then its caller's return address
//   image <address> <size> <build id or "-"> <path>
//   end
namespace CrashHandler {

// Installs the handler, replacing an earlier installation. False when the folder's path is too
// long to be used from the handler. Also gives the calling thread an alternate signal stack when
// it has none, so that a stack overflow there can still be reported (the app's other threads take
// theirs as they start, see AlternateSignalStack.hpp).
bool install(const std::filesystem::path& folder, std::span<const LoadedImage> images);
// Puts back the dispositions the signals had before install.
void uninstall();

}  // namespace CrashHandler

}  // namespace velloran
