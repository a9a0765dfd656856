#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velloran::autostart {

// The desktop's autostart entries: files in the Desktop Entry format that the desktop reads at
// login to start programs.

// The Exec value that starts exactly the program at `path`, with no arguments: the path as one
// quoted argument, escaped by the format's rules (quoting, then "%%" for a literal percent sign,
// then the escapes of a string value), so that no character of it can start another argument,
// expand a variable or name a field code. None when the format can't carry the path: it isn't
// UTF-8, or it holds a control character other than tab, line feed and carriage return.
std::optional<std::string> execValue(std::string_view path);

// A string value escaped as the format wants: backslash, line feed, tab and carriage return
// written as "\\", "\n", "\t" and "\r", and a leading blank as "\s".
std::string escapedValue(std::string_view text);

// The whole entry that starts `execValue` at login, shown as `name`.
std::string entryText(std::string_view name, std::string_view execValue);

// Whether the desktop's settings switched the entry off: in its "Desktop Entry" group, "Hidden" is
// true (the desktop's way of deleting an entry) or "X-GNOME-Autostart-enabled" is false. A key
// given twice counts by its last value.
bool isSwitchedOff(std::string_view entryText);

}  // namespace velloran::autostart
