#include "Platform/Dispatch/DispatchQueue.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "Platform/Dispatch/DispatchRuntime.hpp"

namespace velloran {

std::shared_ptr<DispatchQueue> DispatchQueue::make(std::string label) {
  return std::make_shared<DispatchQueue>(Passkey{}, std::move(label));
}

DispatchQueue::DispatchQueue(Passkey, std::string label)
    : label_(std::move(label)),
      strand_(std::make_unique<Strand>(Strand{asio::make_strand(dispatch::sharedContext())})) {}

DispatchQueue::~DispatchQueue() = default;

void DispatchQueue::async(Job job) {
  if (!job) return;
  // noexcept: a job that throws ends the program instead of one of the pool's threads.
  asio::post(strand_->executor,
             [self = shared_from_this(), job = std::move(job)]() noexcept { job(); });
}

void DispatchQueue::asyncAfter(std::chrono::steady_clock::duration delay, Job job) {
  if (!job) return;
  if (delay <= std::chrono::steady_clock::duration::zero()) {
    async(std::move(job));
    return;
  }
  // The timer completes through the strand, so the job runs as one of the queue's own.
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto deadline =
      delay >= Clock::time_point::max() - now ? Clock::time_point::max() : now + delay;
  auto timer = std::make_shared<asio::steady_timer>(strand_->executor, deadline);
  timer->async_wait([self = shared_from_this(), timer,
                     job = std::move(job)](const std::error_code& error) noexcept {
    if (!error) job();
  });
}

bool DispatchQueue::isCurrent() const {
  return strand_->executor.running_in_this_thread();
}

}  // namespace velloran
