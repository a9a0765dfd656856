/*
 * Reads another thread's stack through a handshake on the atomic `phase`, the static frame buffer
 * and the `answered` semaphore. `sample` holds `sampling` for its whole run, so only one request
 * is in flight at a time. It sets `requested`, signals the thread with tgkill and waits on the
 * semaphore until a deadline. The handler claims the request by moving `requested` to `walking`,
 * unwinds into `frames` and ends with `done` and a post. `install` must have succeeded before
 * `sample` returns anything.
 */
#include "Platform/CrashReporting/ThreadSampler.hpp"

#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "Platform/CrashReporting/SignalSafeUnwind.hpp"

namespace velloran {
namespace {

constexpr std::size_t kMaxFrames = 256;

enum Phase : int { idle, requested, walking, done };

std::mutex sampling;
// Only the handler moves `requested` to `walking` and only `sample` moves `requested` to `idle`,
// so exactly one of the two compare-exchanges wins each request.
std::atomic<int> phase{idle};
std::uint64_t frames[kMaxFrames];
std::size_t frameCount = 0;
sem_t answered;
struct sigaction previous {};
bool installed = false;

int sampleSignal() {
  return SIGRTMAX - 3;
}

void handleSample(int, siginfo_t*, void* context) {
  // The walk and sem_post may change errno, and the interrupted code must find errno as it left
  // it.
  const int savedErrno = errno;
  int expected = requested;
  // A late signal after the sampler gave up finds `idle` and leaves the buffer alone.
  if (phase.compare_exchange_strong(expected, walking)) {
    frameCount = unwindInterruptedStack(context, std::nullopt, frames, kMaxFrames);
    phase.store(done);
    ::sem_post(&answered);
  }
  errno = savedErrno;
}

}  // namespace

void ThreadSampler::install() {
  const std::lock_guard lock(sampling);
  if (installed) return;
  // A function-local static, so sem_init runs once per process, even across uninstall and install,
  // and a failure is never retried.
  static const bool semaphoreReady = ::sem_init(&answered, 0, 0) == 0;
  if (!semaphoreReady) return;
  // libunwind sets up its caches here, outside any handler, rather than in the first handler run.
  prepareUnwinding();
  struct sigaction action {};
  action.sa_sigaction = handleSample;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  installed = ::sigaction(sampleSignal(), &action, &previous) == 0;
}

void ThreadSampler::uninstall() {
  const std::lock_guard lock(sampling);
  if (!installed) return;
  // A request that a thread had blocked may still arrive; by default it would end the process.
  struct sigaction restored = previous;
  // Only a default disposition is replaced; any handler that was there before comes back
  // unchanged.
  if ((restored.sa_flags & SA_SIGINFO) == 0 && restored.sa_handler == SIG_DFL) {
    restored.sa_handler = SIG_IGN;
  }
  ::sigaction(sampleSignal(), &restored, nullptr);
  installed = false;
}

std::optional<std::vector<std::uint64_t>> ThreadSampler::sample(pid_t thread,
                                                                std::chrono::milliseconds wait) {
  const std::lock_guard lock(sampling);
  if (!installed) return std::nullopt;
  // Drops posts left by an earlier request whose handler posted after that sampler had stopped
  // waiting, so they cannot end this wait early.
  while (::sem_trywait(&answered) == 0) {
  }
  // Set before the signal goes out; a handler that ran first would find `idle` and do nothing.
  phase.store(requested);
  if (::syscall(SYS_tgkill, ::getpid(), thread, sampleSignal()) != 0) {
    phase.store(idle);
    return std::nullopt;
  }
  timespec deadline{};
  ::clock_gettime(CLOCK_REALTIME, &deadline);
  // With 1500 ms: tv_sec gains 1 and tv_nsec gains 500000000. If tv_nsec was 700000000, it becomes
  // 1200000000, and the carry makes it tv_sec + 1 and 200000000.
  const auto nanoseconds = std::chrono::nanoseconds(wait).count();
  deadline.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
  deadline.tv_nsec += static_cast<long>(nanoseconds % 1000000000);
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  // Only EINTR repeats the wait; a post or a timeout ends it, and `phase` decides what follows.
  while (::sem_timedwait(&answered, &deadline) != 0 && errno == EINTR) {
  }
  int expected = requested;
  // When this wins, the handler never started for this request and `frames` stays untouched.
  if (phase.compare_exchange_strong(expected, idle)) return std::nullopt;
  // The walk has started: it is short and takes no lock, so wait for it to end.
  while (phase.load() != done) ::sched_yield();
  // The default sequentially consistent load that saw `done` makes the handler's writes to
  // `frames` and `frameCount` visible here.
  std::vector<std::uint64_t> result(frames, frames + frameCount);
  phase.store(idle);
  return result;
}

}  // namespace velloran
