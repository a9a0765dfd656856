#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace velloran::testsupport {

inline constexpr auto kPatience = std::chrono::seconds(10);

// Runs `work` on a thread of its own; a regression that never finishes (or takes minutes) ends the
// run with a message rather than hanging it.
inline void finishesWithin(const std::function<void()>& work, const char* what) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([work, done] {
    work();
    done->set_value();
  }).detach();
  if (finished.wait_for(kPatience) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish\n", what);
    std::abort();
  }
}

}  // namespace velloran::testsupport
