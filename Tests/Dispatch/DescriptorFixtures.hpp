#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "Platform/Dispatch/DispatchQueue.hpp"

namespace velloran::dispatchtest {

// A descriptor closed when the test lets go of it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int descriptor) : descriptor_(descriptor) {}
  UniqueFd(UniqueFd&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.descriptor_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return descriptor_; }
  void reset(int descriptor = -1) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = descriptor;
  }
  int release() { return std::exchange(descriptor_, -1); }

 private:
  int descriptor_ = -1;
};

// Two connected descriptors: bytes written to `writer` come out of `reader`.
struct Ends {
  UniqueFd reader;
  UniqueFd writer;
};

enum class EndsKind { pipe, socketPair };

inline std::string kindName(EndsKind kind) {
  return kind == EndsKind::pipe ? "Pipe" : "SocketPair";
}

inline Ends makeEnds(EndsKind kind) {
  int descriptors[2] = {-1, -1};
  if (kind == EndsKind::pipe) {
    if (::pipe2(descriptors, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    return Ends{UniqueFd(descriptors[0]), UniqueFd(descriptors[1])};
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, descriptors) != 0) {
    ADD_FAILURE() << "socketpair";
  }
  return Ends{UniqueFd(descriptors[0]), UniqueFd(descriptors[1])};
}

inline bool isOpen(int descriptor) {
  return ::fcntl(descriptor, F_GETFD) != -1;
}

// Bytes waiting to be read on a pipe or socket.
inline int unread(int descriptor) {
  int count = 0;
  ::ioctl(descriptor, FIONREAD, &count);
  return count;
}

// Waits until every job submitted to `queue` so far has run.
inline void drain(DispatchQueue& queue) {
  std::promise<void> done;
  queue.async([&] { done.set_value(); });
  done.get_future().wait();
}

// Waits for a future; the limit only keeps a broken build from hanging the run.
template <class T>
bool arrives(std::future<T>& future) {
  return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// Waits until `condition` holds, for conditions that other threads make true.
template <class Condition>
bool eventually(Condition condition) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace velloran::dispatchtest
