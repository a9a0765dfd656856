/*
 * Downloads over libcurl, either into memory or into a newly created file, through one shared
 * transfer routine. Each caller builds a Sink whose write function stores the bytes, and the curl
 * write callback enforces the size limit against it. After the transfer, the Sink's flags and
 * curl's result are turned into one failure sentence, with an oversized body reported first.
 */
#include "Platform/UpdateFramework/Fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <functional>

#include "Platform/Network/CurlTransfer.hpp"

namespace velloran {

namespace {

// What the write callback needs: where bytes go, and whether the body outgrew its limit.
struct Sink {
  // Returning false stops the transfer as a write failure.
  std::function<bool(const char*, std::size_t)> write;
  std::uint64_t received = 0;
  std::uint64_t limit = 0;
  // Recorded here because a callback that returns 0 makes curl report a write error, not the size.
  bool tooLarge = false;
  bool failedToWrite = false;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* context) {
  auto& sink = *static_cast<Sink*>(context);
  const std::size_t length = size * count;
  // Subtracting keeps received plus length from overflowing, and received never passes limit. With
  // limit 100, received 90 and a 20-byte chunk, 20 > 10, so the transfer stops as tooLarge.
  if (length > sink.limit - sink.received) {
    sink.tooLarge = true;
    // Taking fewer bytes than offered makes curl end the transfer.
    return 0;
  }
  if (!sink.write(data, length)) {
    sink.failedToWrite = true;
    return 0;
  }
  sink.received += length;
  return length;
}

// Runs one transfer to its end, or until `stop` is requested. Returns a failure text or none.
// `readsFiles`: a file address is allowed too.
std::optional<std::string> perform(const std::string& url, bool readsFiles, Sink& sink,
                                   std::chrono::milliseconds wholeTimeout,
                                   const FetchLimits& limits, std::stop_token stop) {
  const std::string scheme = Fetch::scheme(url);
  if (scheme != "https" && scheme != "http" && !(readsFiles && scheme == "file")) {
    return "The address \"" + url + "\" is not an " +
           (readsFiles ? "https, http or file" : "https or http") + " address.";
  }
  CurlTransfer transfer;
  if (!transfer.isValid()) return "The transfer could not be set up.";
  // Zeroed so that a buffer curl left empty is detected, and curl_easy_strerror is used instead.
  char error[CURL_ERROR_SIZE] = {};
  CURL* handle = transfer.handle();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, readsFiles ? "https,http,file" : "https,http");
  // Once on https, stay on it; a plain http feed may move to https.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "https,http");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  // An HTTP status of 400 or above fails the transfer instead of being taken as a body.
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  // Keeps curl's timeouts from using signals, which this multithreaded caller can't allow.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(limits.connectTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(wholeTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // With the speed limit of 1, less than a byte a second for this long ends the transfer. The
  // floor of 1 keeps a stall timeout under a second, such as 500 ms, from becoming 0, which would
  // switch the check off.
  curl_easy_setopt(
      handle, CURLOPT_LOW_SPEED_TIME,
      static_cast<long>(std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::seconds>(limits.stallTimeout).count())));
  // Lets curl refuse a body whose announced length is too large; writeBody still checks bodies of
  // unannounced length.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "Velloran-Updater");

  const auto ended = transfer.run(std::move(stop));
  // An empty result means the stop request ended the transfer.
  if (!ended) return "The transfer was cancelled.";
  const CURLcode result = *ended;
  if (sink.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
    return "The server sent more than the expected " + std::to_string(sink.limit) + " bytes.";
  }
  if (sink.failedToWrite) return "The download could not be written to disk.";
  if (result != CURLE_OK) {
    // curl's own detail when it wrote one, else the generic text for the code.
    return std::string(error[0] != '\0' ? error : curl_easy_strerror(result)) + ".";
  }
  return std::nullopt;
}

}  // namespace

std::string Fetch::scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

std::variant<std::vector<std::uint8_t>, Fetch::Failure> Fetch::bytes(const std::string& url,
                                                                     std::size_t maxSize,
                                                                     const FetchLimits& limits,
                                                                     std::stop_token stop) {
  std::vector<std::uint8_t> body;
  Sink sink;
  sink.limit = maxSize;
  sink.write = [&](const char* data, std::size_t length) {
    body.insert(body.end(), data, data + length);
    return true;
  };
  // feedTimeout bounds the whole transfer, and file addresses are allowed here.
  if (auto failure = perform(url, true, sink, limits.feedTimeout, limits, stop)) {
    return Failure{std::move(*failure)};
  }
  return body;
}

std::optional<Fetch::Failure> Fetch::toFile(
    const std::string& url, const std::filesystem::path& destination, std::uint64_t expectedLength,
    const FetchLimits& limits, std::stop_token stop,
    const std::function<void(std::uint64_t written)>& progress) {
  const int descriptor =
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor < 0) return Failure{"The download could not be written to disk."};
  Sink sink;
  sink.limit = expectedLength;
  sink.write = [&](const char* data, std::size_t length) {
    const std::size_t whole = length;
    // write may take fewer bytes than it is given, so it loops, and a call interrupted by a signal
    // is retried.
    while (length > 0) {
      const ssize_t written = ::write(descriptor, data, length);
      if (written < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data += written;
      length -= static_cast<std::size_t>(written);
    }
    // writeBody adds this chunk to received only after this returns, hence the sum.
    if (progress) progress(sink.received + whole);
    return true;
  };
  // With the defaults, a 16 MiB file gets 300 s plus 16777216 / 16384 = 1024 s, so 1324 s in all.
  auto failure = perform(url, false, sink, limits.downloadTimeout(expectedLength), limits, stop);
  // Closed before any result is checked, so the descriptor is released on every path.
  const bool closed = ::close(descriptor) == 0;
  if (failure) return Failure{std::move(*failure)};
  if (!closed) return Failure{"The download could not be written to disk."};
  // Catches a body that ended short; a longer one was already stopped by the limit.
  if (sink.received != expectedLength) {
    return Failure{"The download ended after " + std::to_string(sink.received) + " of " +
                   std::to_string(expectedLength) + " bytes."};
  }
  return std::nullopt;
}

}  // namespace velloran
