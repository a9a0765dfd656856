#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "Platform/CrashReporting/CrashEvent.hpp"
#include "Platform/CrashReporting/CrashReportOptions.hpp"
#include "Platform/CrashReporting/Outbox.hpp"

namespace velloran {

// The reporting client's sending thread. Each event passes the before-send hook there, then goes
// as one JSON body in an HTTP POST ("Content-Type: application/json") to the endpoint, through
// libcurl: no redirects, only the endpoint's own scheme, bounded connect and transfer times.
//
// - A send that fails for the network, or that the server answers with 408, 429 or 5xx, keeps
//   the (already filtered) body in the outbox for a later start; other answers drop it.
// - A job may name a source file (a pending crash report, a kept body): it is removed once the
//   job is done, sent or kept, and left for the next start when `stop` cuts the job short.
// - `stop` ends a transfer in progress at once (a wake-up of libcurl's poll) and drops the jobs
//   that wait.
class EventSender {
 public:
  static constexpr std::size_t kMaxQueuedJobs = 30;

  EventSender(std::string endpoint, CrashReportOptions::BeforeSend beforeSend, Outbox outbox,
              bool sendClientReports);
  ~EventSender();
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;

  // An event for the hook; false when the queue is full (the event is dropped and counted).
  bool enqueueEvent(CrashEvent event, std::optional<std::filesystem::path> source = std::nullopt);
  // A body kept by an earlier start, sent as it is.
  void enqueueKeptBody(std::filesystem::path file);
  // A body sent as it is and never kept (a session record).
  void enqueueBody(std::string body);
  // Waits until every job so far is done; false when `timeout` passed first.
  bool flush(std::chrono::milliseconds timeout);
  // Idempotent.
  void stop();

 private:
  enum class Outcome { sent, retry, refused, stopped };
  struct Job {
    std::optional<CrashEvent> event;
    std::string body;
    std::optional<std::filesystem::path> source;
    bool sourceIsKeptBody = false;
  };

  void run();
  void perform(Job& job);
  Outcome post(const std::string& body);
  void countDiscarded(const std::string& reason);
  std::string withClientReport(std::string body);

  const std::string endpoint_;
  const CrashReportOptions::BeforeSend beforeSend_;
  Outbox outbox_;
  const bool sendClientReports_;
  // Cuts the transfer in progress short, from `stop`.
  std::stop_source stopTransfer_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  std::map<std::string, std::size_t> discarded_;
  std::thread thread_;
};

}  // namespace velloran
