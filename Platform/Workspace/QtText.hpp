#pragma once

#include <QString>
#include <string_view>

namespace velloran {

// Texts are UTF-8 outside Qt; Qt takes QStrings.
inline QString qt(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace velloran
