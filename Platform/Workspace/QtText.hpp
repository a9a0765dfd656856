#pragma once

#include <QString>
#include <QTextDocument>
#include <string_view>

namespace velloran {

// Texts are UTF-8 outside Qt; Qt takes QStrings.
inline QString qt(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A tool tip that shows `text` verbatim. Qt takes a tool tip that looks like markup for rich
// text, and a page's title or an application's name may look like anything.
inline QString plainToolTip(const QString& text) {
  return text.isEmpty() ? text : Qt::convertFromPlainText(text, Qt::WhiteSpacePre);
}

}  // namespace velloran
