#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace velloran {

// A serial queue: jobs run one at a time, in the order they were submitted, on a small pool of
// threads shared by every queue. A job may submit more jobs, to its own queue or another.
//
//   auto queue = DispatchQueue::make("app.corbelwick.velloran.listener");
//   queue->async([] { ... });
//   queue->asyncAfter(std::chrono::seconds(1), [] { ... });
//
// Queues are shared objects; every job waiting in a queue keeps the queue alive. A job must not
// throw: an exception that leaves a job ends the program, as it would on the platform's queues.
// The pool is created with the first queue and lives as long as the process; jobs still waiting
// when the process exits are dropped. A child made by fork() (without exec) cannot use queues.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  using Job = std::function<void()>;

  static std::shared_ptr<DispatchQueue> make(std::string label);

  const std::string& label() const { return label_; }
  // Submits a job. An empty job is ignored.
  void async(Job job);
  // Submits a job once `delay` has passed (steady clock); it then waits its turn behind the jobs
  // already submitted. A delay of zero or less submits it at once.
  void asyncAfter(std::chrono::steady_clock::duration delay, Job job);
  // Whether the calling thread is running a job of this queue.
  bool isCurrent() const;

  // The queue's serial executor on the shared pool, for the queue's own sources and channels.
  struct Strand;
  Strand& strand() const { return *strand_; }

  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

 private:
  struct Passkey {};

 public:
  DispatchQueue(Passkey, std::string label);

 private:
  const std::string label_;
  const std::unique_ptr<Strand> strand_;
};

}  // namespace velloran
