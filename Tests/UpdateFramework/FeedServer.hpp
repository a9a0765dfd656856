#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Tests/Support/LoopbackHttpServer.hpp"

namespace velloran::testing {

// An HTTP server on the loopback interface whose paths serve whatever the test puts there; it
// counts the requests for each path.
class FeedServer {
 public:
  FeedServer() {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::unique_lock lock(mutex_);
      ++requests_[request.path];
      if (stalled_.contains(request.path)) {
        // Sends nothing until the server ends (or ten seconds pass).
        released_.wait_for(lock, std::chrono::seconds(10), [this] { return stopping_; });
        response.status = 503;
        return;
      }
      const auto found = bodies_.find(request.path);
      if (found == bodies_.end()) {
        response.status = 404;
        return;
      }
      if (const auto slow = trickled_.find(request.path); slow != trickled_.end()) {
        // The whole length announced, then one byte at a time.
        auto body = std::make_shared<const std::string>(found->second);
        response.set_content_provider(
            body->size(), "application/octet-stream",
            [this, body, interval = slow->second](std::size_t offset, std::size_t,
                                                  httplib::DataSink& sink) {
              std::unique_lock wait(mutex_);
              if (released_.wait_for(wait, interval, [this] { return stopping_; })) return false;
              wait.unlock();
              return sink.write(body->data() + offset, 1);
            });
        return;
      }
      response.set_content(found->second, "application/octet-stream");
    });
    serving_.emplace(server_);
  }
  ~FeedServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    serving_.reset();
  }
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  std::string url(const std::string& path) const { return serving_->url(path); }
  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[path] = std::move(body);
    trickled_.erase(path);
  }
  // Serves `body` at `path` one byte every `interval`.
  void trickle(const std::string& path, std::string body, std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    bodies_[path] = std::move(body);
    trickled_[path] = interval;
  }
  // Requests for `path` get no answer while the server runs.
  void stall(const std::string& path) {
    std::lock_guard lock(mutex_);
    stalled_.insert(path);
  }
  int requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = requests_.find(path);
    return found == requests_.end() ? 0 : found->second;
  }

 private:
  httplib::Server server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> requests_;
  std::set<std::string> stalled_;
  std::map<std::string, std::chrono::milliseconds> trickled_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::optional<testsupport::LoopbackHttpServer> serving_;
};

}  // namespace velloran::testing
