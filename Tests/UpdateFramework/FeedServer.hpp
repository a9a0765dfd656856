#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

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
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop that comes before the server runs is lost, and the listening thread never ends.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!server_.is_running()) std::abort();
  }
  ~FeedServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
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
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> requests_;
  std::set<std::string> stalled_;
  std::map<std::string, std::chrono::milliseconds> trickled_;
  std::condition_variable released_;
  bool stopping_ = false;
};

}  // namespace velloran::testing
