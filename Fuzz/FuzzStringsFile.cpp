// Parses the input as a strings file. A table that parses, written out again with only quotes
// and backslashes escaped, parses to the same table.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Platform/Foundation/StringsFile.hpp"

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto table =
      velloran::parseStringsFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!table) return 0;
  std::string written;
  for (const auto& [key, value] : *table) written += quoted(key) + " = " + quoted(value) + ";\n";
  if (velloran::parseStringsFile(written) != table) std::abort();
  return 0;
}
