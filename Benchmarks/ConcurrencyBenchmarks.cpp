// Hand-over costs of the runtime, each beside the plainest way to do the same job.
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>

#include "Concurrency/AsyncStream.hpp"
#include "Domain/Broadcast.hpp"

namespace velloran {
namespace {

// Baseline: a value through a locked queue, no coroutine.
void lockedQueueRoundTrip(benchmark::State& state) {
  std::mutex mutex;
  std::deque<int> queue;
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(1);
    }
    std::lock_guard lock(mutex);
    benchmark::DoNotOptimize(queue.front());
    queue.pop_front();
  }
}
BENCHMARK(lockedQueueRoundTrip);

// A value yielded into a stream and taken by a task waiting on the main run loop.
void streamRoundTrip(benchmark::State& state) {
  auto loop = RunLoop::make();
  auto [stream, producer] = AsyncStream<int>::makeStream();
  auto& consumer = stream;
  auto drainer = [&]() -> Task<void> {
    for (;;) {
      auto value = co_await consumer.next();
      if (!value) co_return;
      benchmark::DoNotOptimize(*value);
    }
  };
  auto handle = spawn(loop, drainer());
  loop->drain();
  for (auto _ : state) {
    producer.yield(1);
    loop->drain();
  }
  producer.finish();
  loop->runUntil([&] { return handle.isDone(); });
}
BENCHMARK(streamRoundTrip);

// Baseline: storing a value under a lock with no subscribers to tell.
void lockedValueStore(benchmark::State& state) {
  std::mutex mutex;
  int value = 0;
  int next = 0;
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    value = ++next;
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(lockedValueStore);

// A broadcast send reaching N idle streams (each keeps only the newest value).
void broadcastSend(benchmark::State& state) {
  auto holder = Broadcast<int>::make(0);
  std::vector<AsyncStream<int>> streams;
  for (int i = 0; i < state.range(0); ++i) streams.push_back(holder->stream());
  int next = 0;
  for (auto _ : state) holder->send(++next);
}
BENCHMARK(broadcastSend)->Arg(1)->Arg(4)->Arg(16);

}  // namespace
}  // namespace velloran
