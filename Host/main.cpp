// velloran-host: the native-messaging host of the browser extension. The browser starts it with
// the extension on standard input and output; everything it does is the host relay's. It reads no
// arguments, no environment and no configuration, and exits with the relay's status.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Bridge/HostRelay.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"

namespace {

velloran::Task<void> mainTask() {
  const std::int32_t status = co_await velloran::HostRelay::run();
  // Back on the main thread. The pool's threads may still be winding down the relay's channels,
  // so the process ends without running static destructors under them; nothing of ours is
  // buffered but the C library's streams, which are flushed first.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main() {
  // The browser may start us with any of them closed; the socket must never become one.
  velloran::ProcessInfo::openClosedStandardDescriptors();
  const auto loop = velloran::RunLoop::make();
  velloran::setMainExecutor(loop);
  velloran::spawn(loop, mainTask());
  // Never returns: the main task ends the process.
  loop->run();
  return 1;
}
