#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velloran {

// One report as the reporting client collects it, hands it to the before-send hook and sends it
// as JSON. Optional members that are absent are left out of the JSON; the hook may clear any of
// them.

struct CrashStackFrame {
  // The address of the instruction: the faulting one for the innermost frame, a return address
  // for the others.
  std::uint64_t instructionAddress = 0;
  // The path of the executable or library that holds the frame's code.
  std::optional<std::string> package;
  friend bool operator==(const CrashStackFrame&, const CrashStackFrame&) = default;
};

struct CrashStackTrace {
  // Innermost frame first.
  std::vector<CrashStackFrame> frames;
  friend bool operator==(const CrashStackTrace&, const CrashStackTrace&) = default;
};

struct CrashMechanism {
  // "signal" for fatal signals, "AppHang" for a main thread that stopped answering.
  std::string type;
  bool handled = false;
  // Details such as the signal's number, name and code.
  nlohmann::json data = nlohmann::json::object();
  friend bool operator==(const CrashMechanism&, const CrashMechanism&) = default;
};

struct CrashException {
  std::string type;
  std::string value;
  std::optional<std::uint64_t> threadID;
  std::optional<CrashMechanism> mechanism;
  std::optional<CrashStackTrace> stackTrace;
  friend bool operator==(const CrashException&, const CrashException&) = default;
};

struct CrashThread {
  std::uint64_t id = 0;
  std::optional<std::string> name;
  bool crashed = false;
  bool main = false;
  std::optional<CrashStackTrace> stackTrace;
  friend bool operator==(const CrashThread&, const CrashThread&) = default;
};

// An executable or library loaded in the process.
struct CrashDebugImage {
  std::optional<std::string> codeFile;
  // The GNU build identifier, in hexadecimal; empty when the file has none.
  std::string codeID;
  std::uint64_t imageAddress = 0;
  std::uint64_t imageSize = 0;
  friend bool operator==(const CrashDebugImage&, const CrashDebugImage&) = default;
};

struct CrashUser {
  std::optional<std::string> username;
  std::optional<std::string> ipAddress;
  friend bool operator==(const CrashUser&, const CrashUser&) = default;
};

struct CrashBreadcrumb {
  double timestamp = 0;
  std::string category;
  std::string message;
  friend bool operator==(const CrashBreadcrumb&, const CrashBreadcrumb&) = default;
};

struct CrashEvent {
  // Context name to a dictionary of values ("app", "device", "os", "culture", …). A value that is
  // not a JSON object is kept as it is.
  using Context = std::map<std::string, nlohmann::json>;

  // 32 lowercase hexadecimal digits.
  std::string eventID;
  // Seconds since 1970.
  double timestamp = 0;
  // "fatal" or "error".
  std::string level = "error";
  std::optional<std::string> release;
  std::optional<std::string> message;
  std::optional<CrashUser> user;
  std::optional<std::string> serverName;
  std::optional<std::vector<CrashBreadcrumb>> breadcrumbs;
  std::optional<Context> context;
  std::optional<std::vector<CrashException>> exceptions;
  std::optional<std::vector<CrashThread>> threads;
  std::optional<std::vector<CrashDebugImage>> debugImages;

  friend bool operator==(const CrashEvent&, const CrashEvent&) = default;
};

// A new random event identifier.
std::string makeCrashEventID();

// The JSON form that is sent:
//   {"event_id", "timestamp", "platform": "native", "level", "release", "message", "user",
//    "server_name", "breadcrumbs", "contexts", "exceptions", "threads", "debug_images"}
// Frames carry "instruction_addr" and "package", images "code_file", "code_id", "image_addr" and
// "image_size"; addresses are "0x…" texts.
void to_json(nlohmann::json& json, const CrashEvent& event);

}  // namespace velloran
