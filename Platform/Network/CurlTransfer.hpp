#pragma once

#include <curl/curl.h>

#include <optional>
#include <stop_token>

namespace velloran {

// One transfer over libcurl that another thread can cut short. The caller sets the transfer's
// options on handle(), runs it, and reads what it needs of the handle afterwards.
class CurlTransfer {
 public:
  // Sets libcurl's global state up, once per process, before any transfer; false when that
  // failed (no transfer can work then). Every transfer calls it; a caller may call it earlier.
  static bool initializeLibrary();

  CurlTransfer();
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Whether libcurl and the transfer's handles could be set up.
  bool isValid() const { return easy_ != nullptr && multi_ != nullptr; }
  CURL* handle() const { return easy_; }

  // Runs the transfer to its end and returns its result; none when `stop` was requested first. A
  // request wakes libcurl's wait, so the transfer ends within moments of it. Call once.
  std::optional<CURLcode> run(std::stop_token stop);

 private:
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
};

}  // namespace velloran
