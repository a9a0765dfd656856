#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace velloran {

// One argument of a log message, converted from the caller's value when the message is logged.
// The argument is rendered by what it is, whatever the placeholder says, so a format that does
// not match its arguments still prints every value sensibly.
//
// A text or description longer than `maximumLength` bytes is cut there (never inside a UTF-8
// character) and marked: "…[truncated, N bytes]" follows it, N being the whole length. Arguments
// often come from other processes (a browser's identifier, an error about a peer's message), and
// one of megabytes would otherwise be written whole into every record that names it.
class LogArgument {
 public:
  enum class Kind { text, signedInteger, unsignedInteger, object };

  static constexpr std::size_t maximumLength = 1024;

  // Texts: std::string, std::string_view, string literals and C strings (a null one prints
  // "(null)").
  template <class T>
  requires std::convertible_to<const T&, std::string_view> LogArgument(const T& value)
      : kind_(Kind::text), text_(capped(textOf(value))) {}
  // Integers; bool prints as 0 or 1.
  template <std::integral T>
  LogArgument(T value)
      : kind_(std::is_signed_v<T> || std::same_as<T, bool> ? Kind::signedInteger
                                                           : Kind::unsignedInteger) {
    if constexpr (std::is_signed_v<T> || std::same_as<T, bool>) {
      signed_ = static_cast<std::int64_t>(value);
    } else {
      unsigned_ = static_cast<std::uint64_t>(value);
    }
  }
  // Error objects: anything with a description() that gives text, else a std::exception.
  template <class T>
  requires(!std::convertible_to<const T&, std::string_view> &&
           !std::integral<T> && (requires(const T& error) {
             { error.description() } -> std::convertible_to<std::string_view>;
           } || std::derived_from<T, std::exception>)) LogArgument(const T& error)
      : kind_(Kind::object), text_(capped(descriptionOf(error))) {}

  Kind kind() const { return kind_; }
  // The argument as the log prints it.
  std::string rendered() const;

 private:
  static std::string capped(std::string_view text);

  template <class T>
  static std::string_view textOf(const T& value) {
    if constexpr (std::is_pointer_v<T>) {
      if (value == nullptr) return "(null)";
    }
    return std::string_view(value);
  }

  template <class T>
  static std::string descriptionOf(const T& error) {
    if constexpr (requires { error.description(); }) {
      return std::string(std::string_view(error.description()));
    } else {
      return error.what();
    }
  }

  Kind kind_;
  std::string text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
};

// Formats a message the way the system's log does, for the placeholders the system uses: %s
// (text), %d (signed integer), %u (unsigned integer), %@ (an error object, printed by its
// description) and %% (a percent sign). Each placeholder takes the next argument; one without an
// argument prints "(missing)"; arguments left over are ignored; any other % sequence is printed
// as it stands.
std::string formatLogMessage(std::string_view format, std::span<const LogArgument> arguments);

}  // namespace velloran
