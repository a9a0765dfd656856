#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// Serves a cpp-httplib server on a free loopback port, on a thread of its own, for as long as this
// object lives.
namespace velloran::testsupport {

class LoopbackHttpServer {
 public:
  // `server` has its handlers set, and outlives this object. Returns once the server's listening
  // loop runs: cpp-httplib's stop() does nothing before then, and a loop that starts after it
  // waits in accept() for good, so a test that ends quickly would hang in the destructor.
  explicit LoopbackHttpServer(httplib::Server& server)
      : server_(server), port_(server.bind_to_any_port("127.0.0.1")) {
    if (port_ < 0) fail("could not bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server_.is_running()) {
      // The thread can be neither stopped nor joined then, so the test process cannot go on.
      if (std::chrono::steady_clock::now() > deadline) fail("did not start listening in 30 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~LoopbackHttpServer() {
    server_.stop();
    thread_.join();
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "The loopback HTTP server %s.\n", what);
    std::abort();
  }

  httplib::Server& server_;
  int port_;
  std::thread thread_;
};

}  // namespace velloran::testsupport
