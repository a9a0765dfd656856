#include "Platform/Dispatch/DispatchRuntime.hpp"

#include <pthread.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <thread>
#include <vector>

#include "Platform/Dispatch/AlternateSignalStack.hpp"

namespace velloran::dispatch {
namespace {

// A few threads serve every queue: a queue runs at most one job at a time, so more threads only
// help when many queues are busy together.
unsigned poolSize() {
  return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

struct Pool {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::vector<std::thread> threads;

  Pool() {
    const unsigned count = poolSize();
    threads.reserve(count);
    for (unsigned index = 0; index < count; ++index) {
      threads.emplace_back([this] {
        AlternateSignalStack::forThisThread();
        ::pthread_setname_np(::pthread_self(), "velloran-queue");
        context.run();
      });
      // The threads are never joined: the pool outlives main().
      threads.back().detach();
    }
  }
};

}  // namespace

asio::io_context& sharedContext() {
  static auto* pool = new Pool;
  return pool->context;
}

}  // namespace velloran::dispatch
