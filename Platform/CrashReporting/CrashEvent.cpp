/*
 * Turns a CrashEvent into the JSON object that is sent, and makes random event identifiers.
 * to_json writes the four fixed members first, then adds each optional member only when it is set,
 * so an unset optional leaves its key out instead of writing null. Stack traces and addresses go
 * through the local helpers, which render each address as lowercase hexadecimal text after "0x".
 */
#include "Platform/CrashReporting/CrashEvent.hpp"

#include <cstdio>
#include <random>

namespace velloran {
namespace {

using nlohmann::json;

// Room for "0x", up to 16 hex digits and the terminator; for example 4096 gives "0x1000" and 0
// gives "0x0".
std::string hexAddress(std::uint64_t address) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
  return text;
}

// An empty optional adds nothing, so the key is absent rather than null; a set one goes through
// the json library's conversion for Value.
template <class Value>
void putOptional(json& object, const char* key, const std::optional<Value>& value) {
  if (value) object[key] = *value;
}

// Each frame keeps its position in the vector and writes only its address and, when known, its
// package.
json stackTraceJSON(const CrashStackTrace& trace) {
  json frames = json::array();
  for (const auto& frame : trace.frames) {
    json entry{{"instruction_addr", hexAddress(frame.instructionAddress)}};
    putOptional(entry, "package", frame.package);
    frames.push_back(std::move(entry));
  }
  return {{"frames", std::move(frames)}};
}

}  // namespace

std::string makeCrashEventID() {
  // One generator per thread, seeded from random_device on that thread's first call, so concurrent
  // callers share no state and need no lock.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  char text[33];
  // Two 64-bit draws, each zero-padded to 16 hex digits, give the 32 digits; text holds them plus
  // the terminator.
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(generator()),
                static_cast<unsigned long long>(generator()));
  return text;
}

void to_json(json& result, const CrashEvent& event) {
  result = json{{"event_id", event.eventID},
                {"timestamp", event.timestamp},
                {"platform", "native"},
                {"level", event.level}};
  putOptional(result, "release", event.release);
  putOptional(result, "message", event.message);
  if (event.user) {
    json user = json::object();
    putOptional(user, "username", event.user->username);
    putOptional(user, "ip_address", event.user->ipAddress);
    result["user"] = std::move(user);
  }
  putOptional(result, "server_name", event.serverName);
  if (event.breadcrumbs) {
    json crumbs = json::array();
    for (const auto& crumb : *event.breadcrumbs) {
      crumbs.push_back({{"timestamp", crumb.timestamp},
                        {"category", crumb.category},
                        {"message", crumb.message}});
    }
    result["breadcrumbs"] = std::move(crumbs);
  }
  // The whole map becomes one object keyed by context name, each value copied as stored.
  if (event.context) result["contexts"] = json(*event.context);
  if (event.exceptions) {
    json exceptions = json::array();
    for (const auto& exception : *event.exceptions) {
      json entry{{"type", exception.type}, {"value", exception.value}};
      putOptional(entry, "thread_id", exception.threadID);
      if (exception.mechanism) {
        entry["mechanism"] = {{"type", exception.mechanism->type},
                              {"handled", exception.mechanism->handled},
                              {"data", exception.mechanism->data}};
      }
      if (exception.stackTrace) entry["stacktrace"] = stackTraceJSON(*exception.stackTrace);
      exceptions.push_back(std::move(entry));
    }
    result["exceptions"] = std::move(exceptions);
  }
  if (event.threads) {
    json threads = json::array();
    for (const auto& thread : *event.threads) {
      json entry{{"id", thread.id}, {"crashed", thread.crashed}, {"main", thread.main}};
      putOptional(entry, "name", thread.name);
      if (thread.stackTrace) entry["stacktrace"] = stackTraceJSON(*thread.stackTrace);
      threads.push_back(std::move(entry));
    }
    result["threads"] = std::move(threads);
  }
  if (event.debugImages) {
    json images = json::array();
    for (const auto& image : *event.debugImages) {
      // Every image is labelled "elf", and code_id is written even when it is empty.
      json entry{{"type", "elf"},
                 {"code_id", image.codeID},
                 {"image_addr", hexAddress(image.imageAddress)},
                 {"image_size", image.imageSize}};
      putOptional(entry, "code_file", image.codeFile);
      images.push_back(std::move(entry));
    }
    result["debug_images"] = std::move(images);
  }
}

}  // namespace velloran
