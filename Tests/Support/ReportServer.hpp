#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Tests/Support/LoopbackHttpServer.hpp"

// A loopback HTTP server that receives reports: it keeps every body posted to "/events" and
// answers with the status the test sets (200 at first).
namespace velloran::testsupport {

class ReportServer {
 public:
  ReportServer() {
    server_.Post("/events", [this](const httplib::Request& request, httplib::Response& response) {
      std::function<void()> stall;
      int status = 0;
      {
        const std::lock_guard lock(mutex_);
        stall = stall_;
        status = status_;
      }
      if (stall) stall();
      {
        const std::lock_guard lock(mutex_);
        bodies_.push_back(request.body);
        contentTypes_.push_back(request.get_header_value("Content-Type"));
      }
      received_.notify_all();
      response.status = status;
    });
    serving_.emplace(server_);
  }
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  std::string endpoint() const { return serving_->url("/events"); }

  void answerWith(int status) {
    const std::lock_guard lock(mutex_);
    status_ = status;
  }
  // Runs before each request is recorded, on the server's thread.
  void stallWith(std::function<void()> stall) {
    const std::lock_guard lock(mutex_);
    stall_ = std::move(stall);
  }

  // Waits up to `timeout` for at least `count` bodies, and returns all received so far.
  std::vector<std::string> waitForBodies(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    received_.wait_for(lock, timeout, [&] { return bodies_.size() >= count; });
    return bodies_;
  }
  std::vector<std::string> bodies() {
    const std::lock_guard lock(mutex_);
    return bodies_;
  }
  // The bodies that are events (not session records), parsed.
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> found;
    for (const auto& body : bodies()) {
      auto document = nlohmann::json::parse(body, nullptr, false);
      if (document.is_object() && document.contains("event_id"))
        found.push_back(std::move(document));
    }
    return found;
  }
  std::vector<std::string> contentTypes() {
    const std::lock_guard lock(mutex_);
    return contentTypes_;
  }

 private:
  httplib::Server server_;
  std::mutex mutex_;
  std::condition_variable received_;
  std::vector<std::string> bodies_;
  std::vector<std::string> contentTypes_;
  int status_ = 200;
  std::function<void()> stall_;
  // Last, so that the server stops before what its handler uses goes.
  std::optional<LoopbackHttpServer> serving_;
};

}  // namespace velloran::testsupport
