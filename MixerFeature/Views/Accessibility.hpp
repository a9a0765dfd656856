#pragma once

#include <QWidget>

class QAbstractSlider;

namespace velloran {

// Keeps `widget` out of what assistive technologies meet: it still draws, but reports itself as
// invisible with no name, so a screen reader passes over it (the row's name text, which the slider
// already names, or the percent text, which the slider's value already gives).
void hideFromAccessibility(QWidget* widget);

// Gives a widget that shows a symbol the image role and a name, as a screen reader reads a
// labelled image.
void setAccessibleImage(QWidget* widget, const QString& label);

// What assistive technologies read for a level slider that moves in finer steps than it shows:
// its value is `percent`, the whole per cent its row shows, from 0 to 100 in steps of 1 (setting
// it moves the slider there), and `text` is that value as the row says it ("50%", "Muted, 50%").
// Linux's accessibility bus carries numbers only, so a row that is muted or silenced says so in
// `description` as well. They are told when it changes.
void setAccessibleLevel(QAbstractSlider* slider, int percent, const QString& text,
                        const QString& description);

// Shows `text` verbatim as `widget`'s tool tip, wrapped at spaces when it is long, and gives
// assistive technologies the same plain text as the widget's description (without it, they read
// the tool tip's markup).
void setPlainToolTip(QWidget* widget, const QString& text);

// Gives a window of no class of its own (a panel, a plain widget shown as a window) the window
// role, as screen readers expect of what an application shows at its top; they read its title as
// its name.
void setAccessibleWindow(QWidget* widget);

// Makes the children that assistive technologies meet in `widget` follow the order in which its
// layout places them, which is the order on screen, rather than the order in which they were made;
// so do the children of plain containers (widgets of no class of their own) directly inside it.
void keepAccessibleOrderAsLaidOut(QWidget* widget);

}  // namespace velloran
