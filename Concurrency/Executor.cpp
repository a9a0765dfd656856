#include "Concurrency/Executor.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "Platform/Dispatch/AlternateSignalStack.hpp"

namespace velloran {
namespace {

thread_local Executor* currentExecutorOfThread = nullptr;

std::mutex mainExecutorMutex;
std::shared_ptr<Executor> installedMainExecutor;

class PoolExecutor final : public Executor {
 public:
  explicit PoolExecutor(size_t threads) : pool_(threads) {}
  ~PoolExecutor() override { pool_.join(); }

  void enqueue(Job job) override {
    asio::post(pool_, [this, job = std::move(job)] {
      // The pool's threads are asio's: each takes its stack with its first job.
      AlternateSignalStack::forThisThread();
      Scope scope(this);
      job();
    });
  }

  asio::thread_pool& pool() { return pool_; }

 private:
  asio::thread_pool pool_;
};

PoolExecutor& sharedPool() {
  // Never destroyed: jobs may still be queued while static objects are torn down at exit.
  static auto* pool = new PoolExecutor(std::max<size_t>(4, std::thread::hardware_concurrency()));
  return *pool;
}

class SerialExecutor final : public Executor, public std::enable_shared_from_this<SerialExecutor> {
 public:
  explicit SerialExecutor(std::string label)
      : label_(std::move(label)), strand_(asio::make_strand(sharedPool().pool())) {}

  void enqueue(Job job) override {
    // The job keeps the actor's queue alive until it has run.
    asio::post(strand_, [self = shared_from_this(), job = std::move(job)] {
      AlternateSignalStack::forThisThread();
      Scope scope(self.get());
      job();
    });
  }

 private:
  std::string label_;
  asio::strand<asio::thread_pool::executor_type> strand_;
};

}  // namespace

Executor::Scope::Scope(Executor* executor) : previous_(currentExecutorOfThread) {
  currentExecutorOfThread = executor;
}

Executor::Scope::~Scope() {
  currentExecutorOfThread = previous_;
}

bool Executor::isCurrent() const {
  return currentExecutorOfThread == this;
}

Executor* Executor::current() {
  return currentExecutorOfThread;
}

void RunLoop::enqueue(Job job) {
  // Notified under the lock: once the loop can see the job it may finish and be destroyed, so the
  // enqueuing thread must not touch the loop after releasing the lock.
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  wake_.notify_one();
}

bool RunLoop::runOne(std::unique_lock<std::mutex>& lock) {
  if (jobs_.empty()) return false;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  ++taken_;
  lock.unlock();
  {
    Scope scope(this);
    job();
  }
  lock.lock();
  return true;
}

void RunLoop::run() {
  std::unique_lock lock(mutex_);
  // Jobs leave the queue in order: once the stop's count is reached, those before it are served.
  while (!stopAfter_ || taken_ < *stopAfter_) {
    if (!runOne(lock)) wake_.wait(lock, [&] { return stopAfter_ || !jobs_.empty(); });
  }
  stopAfter_.reset();
}

void RunLoop::stop() {
  std::lock_guard lock(mutex_);
  if (!stopAfter_) stopAfter_ = taken_ + jobs_.size();
  wake_.notify_all();
}

void RunLoop::runUntil(const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  for (;;) {
    lock.unlock();
    if (done()) return;
    lock.lock();
    if (!runOne(lock)) wake_.wait_for(lock, std::chrono::milliseconds(2));
  }
}

size_t RunLoop::drain() {
  std::unique_lock lock(mutex_);
  size_t count = 0;
  while (runOne(lock)) ++count;
  return count;
}

std::shared_ptr<Executor> globalExecutor() {
  static const std::shared_ptr<Executor> shared(&sharedPool(), [](Executor*) {});
  return shared;
}

std::shared_ptr<Executor> makeDedicatedPool(size_t threads) {
  return std::make_shared<PoolExecutor>(std::max<size_t>(threads, 1));
}

std::shared_ptr<Executor> makeSerialExecutor(std::string label) {
  return std::make_shared<SerialExecutor>(std::move(label));
}

void setMainExecutor(std::shared_ptr<Executor> executor) {
  std::lock_guard lock(mainExecutorMutex);
  installedMainExecutor = std::move(executor);
}

std::shared_ptr<Executor> mainExecutor() {
  std::lock_guard lock(mainExecutorMutex);
  return installedMainExecutor;
}

bool isOnMainExecutor() {
  const Executor* current = Executor::current();
  return current != nullptr && current == mainExecutor().get();
}

}  // namespace velloran
