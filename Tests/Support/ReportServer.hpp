#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ReportServer() {
    server_.stop();
    thread_.join();
  }
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/events"; }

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
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable received_;
  std::vector<std::string> bodies_;
  std::vector<std::string> contentTypes_;
  int status_ = 200;
  std::function<void()> stall_;
};

}  // namespace velloran::testsupport
