#pragma once

#include <QString>
#include <string>

namespace velloran {

// The views' texts come as UTF-8 from the view models; Qt shows QStrings.
inline QString qt(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace velloran
