/*
 * Runs one libcurl easy transfer through a private multi handle, so that its wait can be
 * interrupted from another thread. run() alternates curl_multi_perform and curl_multi_poll until
 * nothing is running, and a stop callback wakes the poll. Library setup happens once per process,
 * behind a function-local static.
 */
#include "Platform/Network/CurlTransfer.hpp"

namespace velloran {

bool CurlTransfer::initializeLibrary() {
  // C++ runs this initializer exactly once, even under concurrent first calls, so a failed setup
  // stays failed for the whole process.
  static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return initialized;
}

CurlTransfer::CurlTransfer() {
  // The handles then stay null, so isValid() is false and run() returns CURLE_FAILED_INIT.
  if (!initializeLibrary()) return;
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
}

CurlTransfer::~CurlTransfer() {
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
}

std::optional<CURLcode> CurlTransfer::run(std::stop_token stop) {
  if (!isValid()) return CURLE_FAILED_INIT;
  curl_multi_add_handle(multi_, easy_);
  // curl_multi_wakeup breaks a pending curl_multi_poll, so a stop is noticed at once rather than
  // after the one-second timeout.
  std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi_); });
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(multi_, &running) != CURLM_OK) break;
    if (running == 0) break;
    if (stop.stop_requested()) {
      curl_multi_remove_handle(multi_, easy_);
      return std::nullopt;
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  // A transfer that libcurl gave up without reporting an end counts as failed.
  CURLcode result = CURLE_FAILED_INIT;
  int queued = 0;
  // Drains every queued message; only a DONE message for this easy handle sets the result.
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_)
      result = message->data.result;
  }
  curl_multi_remove_handle(multi_, easy_);
  return result;
}

}  // namespace velloran
