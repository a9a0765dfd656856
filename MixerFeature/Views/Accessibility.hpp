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

// Makes `text` the value that assistive technologies read for `slider` (such as "50%"), in place
// of its bare position; they are told when it changes.
void setAccessibleValueText(QAbstractSlider* slider, const QString& text);

}  // namespace velloran
