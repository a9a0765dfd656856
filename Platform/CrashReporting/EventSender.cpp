/*
 * Runs the single sending thread. The enqueue methods append jobs to a locked deque and signal
 * changed_, and run pops one job at a time and calls perform outside the lock. perform filters an
 * event through the hook, serializes it, attaches the discard counts as a client report and posts
 * it. The outcome decides whether the body is kept, counted as discarded, or removed with its
 * source file. flush and stop wait on the same condition variable, which run signals after each
 * job.
 */
#include "Platform/CrashReporting/EventSender.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "Platform/Dispatch/AlternateSignalStack.hpp"
#include "Platform/Network/CurlTransfer.hpp"

namespace velloran {
namespace {

std::size_t discardResponse(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

}  // namespace

EventSender::EventSender(std::string endpoint, CrashReportOptions::BeforeSend beforeSend,
                         Outbox outbox, bool sendClientReports)
    : endpoint_(std::move(endpoint)),
      beforeSend_(std::move(beforeSend)),
      outbox_(std::move(outbox)),
      sendClientReports_(sendClientReports) {
  // thread_ is the last member, so everything run reads is set before the thread starts.
  thread_ = std::thread([this] {
    AlternateSignalStack::forThisThread();
    run();
  });
}

EventSender::~EventSender() {
  stop();
}

// The cap counts every queued job but turns away only events: with 30 jobs waiting, another event
// is counted under "queue_overflow" and dropped.
bool EventSender::enqueueEvent(CrashEvent event, std::optional<std::filesystem::path> source) {
  const std::lock_guard lock(mutex_);
  if (stopping_) return false;
  if (jobs_.size() >= kMaxQueuedJobs) {
    discarded_["queue_overflow"] += 1;
    return false;
  }
  jobs_.push_back({.event = std::move(event), .body = {}, .source = std::move(source)});
  changed_.notify_all();
  return true;
}

void EventSender::enqueueKeptBody(std::filesystem::path file) {
  const std::lock_guard lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(
      {.event = std::nullopt, .body = {}, .source = std::move(file), .sourceIsKeptBody = true});
  changed_.notify_all();
}

void EventSender::enqueueBody(std::string body) {
  const std::lock_guard lock(mutex_);
  if (stopping_) return;
  jobs_.push_back({.event = std::nullopt, .body = std::move(body), .source = std::nullopt});
  changed_.notify_all();
}

// busy_ covers the job that run has already popped, so an empty queue alone does not report a send
// in flight as done.
bool EventSender::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return stopping_ || (jobs_.empty() && !busy_); });
}

// The queue is emptied under the lock so that run exits at its next wake-up. The stop request then
// aborts a transfer running outside the lock, so the join does not wait out libcurl's timeouts.
void EventSender::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
    changed_.notify_all();
  }
  stopTransfer_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void EventSender::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    perform(job);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

// finishSource deletes the source file once the job's fate is settled. It is skipped on stopped,
// and for a kept body on retry, so the file waits for a later start.
void EventSender::perform(Job& job) {
  std::error_code error;
  const auto finishSource = [&] {
    if (job.source) std::filesystem::remove(*job.source, error);
  };
  std::string body = std::move(job.body);
  if (job.event) {
    std::optional<CrashEvent> filtered;
    try {
      filtered = beforeSend_ ? beforeSend_(std::move(*job.event)) : std::move(job.event);
    } catch (const std::exception&) {
      // A hook that fails sends nothing: the event may still hold what it meant to remove.
      filtered.reset();
    }
    if (!filtered) {
      countDiscarded("before_send");
      finishSource();
      return;
    }
    // Compact output; invalid UTF-8 is replaced instead of throwing.
    body = nlohmann::json(*filtered).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if (job.sourceIsKeptBody) {
    auto kept = outbox_.read(*job.source);
    if (!kept) {
      finishSource();
      return;
    }
    body = std::move(*kept);
  }
  const bool isEventBody = job.event || job.sourceIsKeptBody;
  switch (post(isEventBody ? withClientReport(body) : body)) {
    case Outcome::sent:
      if (isEventBody && sendClientReports_) {
        const std::lock_guard lock(mutex_);
        // These counts went out with this body, so they restart from zero.
        discarded_.clear();
      }
      finishSource();
      break;
    case Outcome::retry:
      // A kept body stays where it is; a new one is kept now.
      if (job.event) {
        // A store that fails is counted as a send error; the source is removed either way.
        if (!outbox_.store(body)) countDiscarded("send_error");
        finishSource();
      }
      break;
    case Outcome::refused:
      if (isEventBody) countDiscarded("send_error");
      finishSource();
      break;
    case Outcome::stopped:
      break;
  }
}

void EventSender::countDiscarded(const std::string& reason) {
  const std::lock_guard lock(mutex_);
  discarded_[reason] += 1;
}

// With discarded_ {"before_send": 2}, the body gains "client_report": {"discarded_events":
// [{"reason": "before_send", "count": 2}]}; a body that does not parse is sent unchanged.
std::string EventSender::withClientReport(std::string body) {
  if (!sendClientReports_) return body;
  nlohmann::json discarded = nlohmann::json::array();
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [reason, count] : discarded_) {
      discarded.push_back({{"reason", reason}, {"count", count}});
    }
  }
  if (discarded.empty()) return body;
  try {
    auto document = nlohmann::json::parse(body);
    document["client_report"] = {{"discarded_events", std::move(discarded)}};
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return body;
  }
}

EventSender::Outcome EventSender::post(const std::string& body) {
  CurlTransfer transfer;
  if (!transfer.isValid()) return Outcome::retry;
  CURL* easy = transfer.handle();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string scheme = endpoint_.substr(0, endpoint_.find(':'));
  curl_easy_setopt(easy, CURLOPT_URL, endpoint_.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, scheme.c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "velloran-crash-reporting/1");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardResponse);

  const auto result = transfer.run(stopTransfer_.get_token());
  curl_slist_free_all(headers);
  if (!result) return Outcome::stopped;
  if (*result != CURLE_OK) return Outcome::retry;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300) return Outcome::sent;
  // Other codes, 3xx included since redirects are not followed, are refused.
  if (status == 408 || status == 429 || status >= 500) return Outcome::retry;
  return Outcome::refused;
}

}  // namespace velloran
