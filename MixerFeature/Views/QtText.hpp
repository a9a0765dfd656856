#pragma once

#include <QString>
#include <QTextDocument>
#include <string>

namespace velloran {

// The views' texts come as UTF-8 from the view models; Qt shows QStrings.
inline QString qt(const std::string& text) {
  return QString::fromStdString(text);
}

// A tool tip that shows `text` verbatim. Qt takes a tool tip that looks like markup for rich
// text, and a page's title or an application's name may look like anything.
inline QString plainToolTip(const QString& text) {
  return text.isEmpty() ? text : Qt::convertFromPlainText(text, Qt::WhiteSpacePre);
}

}  // namespace velloran
