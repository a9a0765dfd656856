/*
 * Renders log arguments and assembles log messages. capped bounds long texts at a UTF-8 character
 * boundary, rendered prints an argument according to its kind, and formatLogMessage puts rendered
 * arguments in place of placeholders, in order.
 */
#include "Platform/Foundation/LogArgument.hpp"

namespace velloran {

std::string LogArgument::capped(std::string_view text) {
  if (text.size() <= maximumLength) return std::string(text);
  std::size_t end = maximumLength;
  // Back to the first byte of the character the cut would split (continuation bytes are
  // 10xxxxxx).
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026[truncated, " + std::to_string(text.size()) +
         " bytes]";
}

std::string LogArgument::rendered() const {
  switch (kind_) {
    case Kind::signedInteger:
      return std::to_string(signed_);
    case Kind::unsignedInteger:
      return std::to_string(unsigned_);
    case Kind::text:
    case Kind::object:
      return text_;
  }
  // Reached only for a kind value outside the enumerators.
  return text_;
}

std::string formatLogMessage(std::string_view format, std::span<const LogArgument> arguments) {
  std::string message;
  message.reserve(format.size());
  size_t next = 0;
  for (size_t index = 0; index < format.size(); ++index) {
    const char c = format[index];
    if (c != '%' || index + 1 == format.size()) {
      message.push_back(c);
      continue;
    }
    const char conversion = format[index + 1];
    switch (conversion) {
      case '%':
        message.push_back('%');
        ++index;
        break;
      case 's':
      case 'd':
      case 'u':
      case '@':
        message += next < arguments.size() ? arguments[next].rendered() : "(missing)";
        ++next;
        ++index;
        break;
      // An unknown conversion copies just the '%'. The following character is copied on the next
      // pass, and no argument is used.
      default:
        message.push_back('%');
        break;
    }
  }
  return message;
}

}  // namespace velloran
