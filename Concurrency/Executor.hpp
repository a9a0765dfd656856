#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velloran {

using Job = std::function<void()>;

// Something that runs jobs: the main thread's loop, the shared pool, or one actor's serial queue.
// Jobs given to one executor never run on the thread that enqueues them, so a producer can hand
// work to a consumer without running the consumer's code itself.
class Executor {
 public:
  Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  virtual ~Executor() = default;

  virtual void enqueue(Job job) = 0;

  // Whether the calling thread is running a job of this executor.
  bool isCurrent() const;
  // The executor whose job the calling thread is running, if any.
  static Executor* current();

 protected:
  // Marks the calling thread as running jobs of `executor` for the scope's lifetime.
  class Scope {
   public:
    explicit Scope(Executor* executor);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Executor* previous_;
  };
};

// The main thread's executor in the host program and in tests: a queue of jobs served by whichever
// thread calls `run`, `runUntil` or `drain`. (The app installs the Qt event loop instead.)
class RunLoop final : public Executor, public std::enable_shared_from_this<RunLoop> {
 public:
  static std::shared_ptr<RunLoop> make() { return std::shared_ptr<RunLoop>(new RunLoop()); }

  void enqueue(Job job) override;

  // Serves jobs, waiting for more when idle, until a stop: then returns once the jobs queued before
  // the stop have run (jobs queued later wait for the next run). A stop that comes before `run`
  // counts for the next run, so a program may stop its loop before it starts serving it.
  void run();
  // Asks the current or next `run` to return; the first stop counts until a run has honoured it.
  void stop();
  // Serves jobs, waiting for more when idle, until `done` returns true (checked after every job and
  // at least every few milliseconds while idle, so other threads may make it true).
  void runUntil(const std::function<bool()>& done);
  // Serves jobs until none is queued; never waits. Returns how many ran.
  size_t drain();

 private:
  RunLoop() = default;
  bool runOne(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  // How many jobs have been taken off the queue, and how many a requested stop lets run first.
  std::uint64_t taken_ = 0;
  std::optional<std::uint64_t> stopAfter_;
};

// The shared pool of threads: tasks that are not bound to the main thread or an actor run here.
std::shared_ptr<Executor> globalExecutor();

// A pool of `threads` threads of its own, for work that must never occupy the shared pool (work
// that blocks, or a flood of it that others must not wait behind). Destroying it waits for its
// threads, so it must not end on one of them: keep it for the rest of the run.
std::shared_ptr<Executor> makeDedicatedPool(size_t threads);

// An actor's executor: jobs run one at a time, in order, on the shared pool.
std::shared_ptr<Executor> makeSerialExecutor(std::string label);

// The main thread's executor, installed once by the program (or by a test fixture).
void setMainExecutor(std::shared_ptr<Executor> executor);
std::shared_ptr<Executor> mainExecutor();
// Whether the calling thread is running a job of the main executor.
bool isOnMainExecutor();

}  // namespace velloran
