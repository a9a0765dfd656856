#pragma once

#include <exception>
#include <string>

#include "Platform/CoreAudio/AudioTypes.hpp"

namespace velloran {

// The error of every failed audio-system call: what failed, as a phrase that starts with a
// capital letter ("Reading prs#", "Creating a process tap"), and the status the call returned.
// Its description is the sentence the log shows: "Reading prs# failed with OSStatus -50".
class CoreAudioError : public std::exception {
 public:
  CoreAudioError(std::string operation, OSStatus status);

  const std::string& operation() const { return operation_; }
  // 0 only when a call reported success without giving its result.
  OSStatus status() const { return status_; }

  // The operation, " failed with OSStatus " and the status in signed decimal; a status that
  // happens to spell a four-character code stays a number.
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const CoreAudioError& a, const CoreAudioError& b) {
    return a.operation_ == b.operation_ && a.status_ == b.status_;
  }

 private:
  std::string operation_;
  OSStatus status_;
  std::string description_;
};

}  // namespace velloran
