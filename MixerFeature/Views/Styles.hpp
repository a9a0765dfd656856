#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

namespace velloran::style {

// The window's measures are points of the original design, drawn as device-independent pixels:
// a 13-pixel body text, a 320-pixel-wide window, 28-pixel application icons.

// The text styles the views name.
enum class TextStyle { body, headline, callout, caption, caption2 };

QFont font(TextStyle textStyle);

// The hierarchy of foreground shades over the window's own text colour, from the palette given.
QColor primary(const QPalette& palette);
QColor secondary(const QPalette& palette);
QColor tertiary(const QPalette& palette);
// `palette` with its text in the secondary shade: the look of a secondary text.
QPalette secondaryText(QPalette palette);
// `over` drawn with its alpha on the opaque `under`: an opaque colour that looks the same.
QColor composite(QColor over, QColor under);
// The faint fill behind cards.
QColor quaternaryFill(const QPalette& palette);
// The accent tint: the palette's highlight.
QColor accent(const QPalette& palette);
// The colour of links: the palette's link colour, made as much darker (on a light window) or
// lighter (on a dark one) as it takes to keep a contrast of at least 4.5:1 against the window and
// against a card on it, so that a link reads in any theme.
QColor link(const QPalette& palette);
// The colour of success marks.
QColor green();

}  // namespace velloran::style
