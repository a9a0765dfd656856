#include "Platform/ServiceManagement/AutostartEntry.hpp"

#include "Platform/Foundation/UTF8.hpp"

namespace velloran::autostart {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// A boolean value as desktops read one: "true" or "1", "false" or "0"; none for anything else.
std::optional<bool> booleanValue(std::string_view value) {
  if (value == "true" || value == "1") return true;
  if (value == "false" || value == "0") return false;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> execValue(std::string_view path) {
  if (!isValidUTF8(path)) return std::nullopt;
  // Inside double quotes, the quoting rule escapes '"', '`', '$' and '\' with a backslash; every
  // other character, blanks and ';', '&', '|' among them, stands for itself.
  std::string quoted = "\"";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A single percent sign would start a field code, which the desktop replaces.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The string escapes come last: the desktop undoes them first, then reads the quoting.
  return escapedValue(quoted);
}

std::string escapedValue(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    switch (const char c = text[index]) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      // Blanks after the '=' are not part of the value.
      case ' ':
        escaped += index == 0 ? "\\s" : " ";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string entryText(std::string_view name, std::string_view execValue) {
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += escapedValue(name);
  text += "\nExec=";
  text += execValue;
  text += "\n";
  return text;
}

bool isSwitchedOff(std::string_view entryText) {
  bool inMainGroup = false;
  bool hidden = false;
  bool enabled = true;
  while (!entryText.empty()) {
    const auto end = entryText.find('\n');
    std::string_view line = entryText.substr(0, end);
    entryText = end == std::string_view::npos ? std::string_view() : entryText.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimmed(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!inMainGroup || equals == std::string_view::npos) continue;
    const auto key = trimmed(line.substr(0, equals));
    const auto value = booleanValue(trimmed(line.substr(equals + 1)));
    if (!value) continue;
    if (key == "Hidden") hidden = *value;
    if (key == "X-GNOME-Autostart-enabled") enabled = *value;
  }
  return hidden || !enabled;
}

}  // namespace velloran::autostart
