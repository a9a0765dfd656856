#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "Bridge/BridgeError.hpp"
#include "Bridge/Frame.hpp"
#include "Bridge/Sockets.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Tests/Dispatch/DescriptorFixtures.hpp"

// A test's end of one bridge connection, playing the host, and byte helpers for what it sends.
namespace velloran::bridgetest {

using dispatchtest::eventually;
using dispatchtest::UniqueFd;

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

inline Bytes framed(std::string_view json) {
  return frame(bytes(json));
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes result;
  for (const auto& part : parts) result.insert(result.end(), part.begin(), part.end());
  return result;
}

inline Bytes lengthField(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

// The test's end of one connection, playing the host.
class Host {
 public:
  explicit Host(const URL& socketURL) {
    // The server starts listening on another thread; until then connecting is refused.
    eventually([&] {
      try {
        socket_.reset(connectSocket(socketURL));
        return true;
      } catch (const BridgeError&) {
        return false;
      }
    });
    EXPECT_GE(socket_.get(), 0) << "connected";
  }

  void send(const Bytes& data) const {
    ASSERT_EQ(::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Ends what the host sends but keeps reading, to see the server close its end.
  void finishSending() const { ::shutdown(socket_.get(), SHUT_WR); }
  void close() { socket_.reset(); }
  int descriptor() const { return socket_.get(); }

  // Reads one frame the server sent; none when the connection ends first.
  std::optional<Bytes> readFrame() const {
    auto length = readExactly(4);
    if (!length) return std::nullopt;
    const std::uint32_t payloadLength = (*length)[0] | (*length)[1] << 8 | (*length)[2] << 16 |
                                        static_cast<std::uint32_t>((*length)[3]) << 24;
    auto payload = readExactly(payloadLength);
    if (!payload) return std::nullopt;
    return concat({*length, *payload});
  }

  // Whether the server closes the connection. A server that closes without reading what we sent
  // resets the connection, which counts too.
  bool isClosedByServer() const {
    std::uint8_t buffer[4096];
    while (true) {
      pollfd ready{socket_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 30'000) != 1) return false;
      const auto count = ::recv(socket_.get(), buffer, sizeof buffer, 0);
      if (count == 0 || (count < 0 && errno == ECONNRESET)) return true;
      if (count < 0) return false;
    }
  }

  // Reads until the server closes the connection (the limit only keeps a broken build from
  // hanging); what arrived meanwhile is returned.
  std::optional<Bytes> readToEnd() const {
    Bytes received;
    std::uint8_t buffer[4096];
    while (true) {
      pollfd ready{socket_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 30'000) != 1) return std::nullopt;
      const auto count = ::recv(socket_.get(), buffer, sizeof buffer, 0);
      if (count < 0) return std::nullopt;
      if (count == 0) return received;
      received.insert(received.end(), buffer, buffer + count);
    }
  }

 private:
  std::optional<Bytes> readExactly(std::size_t length) const {
    Bytes received(length);
    std::size_t done = 0;
    while (done < length) {
      pollfd ready{socket_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 30'000) != 1) return std::nullopt;
      const auto count = ::recv(socket_.get(), received.data() + done, length - done, 0);
      if (count <= 0) return std::nullopt;
      done += static_cast<std::size_t>(count);
    }
    return received;
  }

  UniqueFd socket_;
};

}  // namespace velloran::bridgetest
