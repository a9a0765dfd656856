#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloran::testsupport {

// Reads an autostart entry's Exec value the way a desktop does, strictly: first the escapes of a
// string value (as GLib's key files do, an escape they don't define, such as \" or \$, makes the
// whole value unreadable), then the quoting rules, then the field codes ("%%" is a percent sign;
// any other field code is refused, since an entry that starts a fixed program has none). None when
// the value breaks a rule: an unknown escape, an unterminated quote, a reserved character outside
// quotes, or one inside quotes that should have been escaped.
inline std::optional<std::vector<std::string>> execArguments(std::string_view value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      unescaped += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's':
        unescaped += ' ';
        break;
      case 'n':
        unescaped += '\n';
        break;
      case 't':
        unescaped += '\t';
        break;
      case 'r':
        unescaped += '\r';
        break;
      case '\\':
        unescaped += '\\';
        break;
      default:
        return std::nullopt;
    }
  }

  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::vector<std::string> arguments;
  std::size_t i = 0;
  while (i < unescaped.size()) {
    if (unescaped[i] == ' ') {
      ++i;
      continue;
    }
    std::string argument;
    if (unescaped[i] == '"') {
      for (++i;; ++i) {
        if (i == unescaped.size()) return std::nullopt;
        const char c = unescaped[i];
        if (c == '"') break;
        if (c == '`' || c == '$') return std::nullopt;
        if (c == '\\') {
          if (++i == unescaped.size()) return std::nullopt;
          if (std::string_view("\"`$\\").find(unescaped[i]) == std::string_view::npos) {
            return std::nullopt;
          }
        }
        argument += unescaped[i];
      }
      ++i;
      if (i < unescaped.size() && unescaped[i] != ' ') return std::nullopt;
    } else {
      for (; i < unescaped.size() && unescaped[i] != ' '; ++i) {
        if (reserved.find(unescaped[i]) != std::string_view::npos) return std::nullopt;
        argument += unescaped[i];
      }
    }
    std::string expanded;
    for (std::size_t k = 0; k < argument.size(); ++k) {
      if (argument[k] != '%') {
        expanded += argument[k];
      } else if (k + 1 < argument.size() && argument[k + 1] == '%') {
        expanded += '%';
        ++k;
      } else {
        return std::nullopt;
      }
    }
    arguments.push_back(std::move(expanded));
  }
  return arguments;
}

}  // namespace velloran::testsupport
