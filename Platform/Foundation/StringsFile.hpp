#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velloran {

// The entries of one string table: key to text.
using StringsTable = std::unordered_map<std::string, std::string>;

// Parses the contents of a ".strings" file, the platform's string-table format:
//
//   /* The quit button. */
//   "mixerQuit" = "Quit Velloran";
//   // A format with one text placeholder.
//   "updateTitle" = "Velloran %@ is available";
//
// The text is UTF-8 (a leading byte-order mark is skipped). Keys and values are quoted strings
// whose escapes are \" \\ \' \n \t \r \a \b \f \v and \Uxxxx (one to four hexadecimal digits of a
// UTF-16 unit; a surrogate pair written as two escapes makes one character); any other escaped
// character stands for itself. `"key";` alone maps the key to itself. Comments are /* … */ and
// // to the end of the line. A later entry for the same key replaces an earlier one.
//
// None when the text is not such a table (an unterminated string or comment, a missing "=" or
// ";"): the platform then treats the whole table as empty rather than guessing at a part of it.
std::optional<StringsTable> parseStringsFile(std::string_view text);

}  // namespace velloran
