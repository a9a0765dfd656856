#pragma once

#include <QString>
#include <QStringView>
#include <QTextBoundaryFinder>
#include <string_view>

namespace velloran {

// Texts are UTF-8 outside Qt; Qt takes QStrings.
inline QString qt(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A tool tip that shows `text` verbatim. Qt takes a tool tip that looks like markup for rich
// text, and a page's title or an application's name may look like anything: the text goes in
// escaped, with its spaces and line breaks kept. Qt wraps a rich-text tool tip at about eighty
// characters' width, at spaces; a run of more than forty characters without one gets a zero-width
// space every forty characters (between whole characters), so that it wraps there too.
inline QString plainToolTip(const QString& text) {
  if (text.isEmpty()) return text;
  constexpr int kLongestRun = 40;
  QString broken;
  broken.reserve(text.size() + text.size() / kLongestRun);
  QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  int run = 0;
  for (qsizetype end = characters.toNextBoundary(); end != -1;
       start = end, end = characters.toNextBoundary()) {
    const QStringView character = QStringView(text).sliced(start, end - start);
    if (character.front().isSpace()) {
      run = 0;
    } else if (++run > kLongestRun) {
      broken += QChar(0x200B);
      run = 1;
    }
    broken += character;
  }
  return QStringLiteral("<p style=\"white-space:pre-wrap\">") + broken.toHtmlEscaped() +
         QStringLiteral("</p>");
}

}  // namespace velloran
