#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velloran {

// How long and how much a transfer may take.
struct FetchLimits {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  // The whole transfer of a feed.
  std::chrono::milliseconds feedTimeout{std::chrono::seconds(60)};
  // A download is given up when it moves less than a byte a second for this long.
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(60)};
  // However steadily it trickles, a download is given up once it has taken this long, plus a
  // second for every `downloadRate` bytes of its length.
  std::chrono::milliseconds downloadFloor{std::chrono::minutes(5)};
  std::uint64_t downloadRate = 16 * 1024;

  // How long a download of `length` bytes may take in all.
  std::chrono::milliseconds downloadTimeout(std::uint64_t length) const {
    return downloadFloor +
           std::chrono::milliseconds(length * 1000 / std::max<std::uint64_t>(downloadRate, 1));
  }
};

// Transfers over libcurl, limited to https and http addresses, and file addresses for `bytes`; a
// redirect from https may only lead to https. Each call blocks its thread until the transfer ends,
// fails, or `stop` is requested (which ends it within moments, except while a local file is read:
// no request reaches a read of a pipe, say). Safe to call from any thread.
class Fetch {
 public:
  Fetch() = delete;

  struct Failure {
    std::string reason;
  };

  // The scheme of `url` in lower case ("https" for "HTTPS://…"); empty when it names none.
  static std::string scheme(std::string_view url);

  // The whole body of `url` (https, http or file), of at most `maxSize` bytes.
  static std::variant<std::vector<std::uint8_t>, Failure> bytes(const std::string& url,
                                                                std::size_t maxSize,
                                                                const FetchLimits& limits,
                                                                std::stop_token stop);

  // Writes the body of `url` (https or http) into a new file at `destination` (mode 0600; it must
  // not exist), refusing a body of any other size than `expectedLength`, and telling `progress`
  // (when given) the bytes written so far after each write. None when it worked; the file may
  // remain after a failure.
  static std::optional<Failure> toFile(
      const std::string& url, const std::filesystem::path& destination,
      std::uint64_t expectedLength, const FetchLimits& limits, std::stop_token stop,
      const std::function<void(std::uint64_t written)>& progress = {});
};

}  // namespace velloran
