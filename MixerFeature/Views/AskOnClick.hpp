#pragma once

#include <functional>

class QAbstractButton;
class QAction;

namespace velloran {

// Makes a checkable control ask its owner for a change instead of making one: each click calls
// `ask` with the value the click checked it to; then, once control is back in the event loop
// (after the owner's redraw), the control shows `ownersValue()` again. It follows only the owner's
// value, which may differ from the one asked for.
void askOnClick(QAbstractButton* checkable, std::function<void(bool checked)> ask,
                std::function<bool()> ownersValue);
void askOnClick(QAction* checkable, std::function<void(bool checked)> ask,
                std::function<bool()> ownersValue);

}  // namespace velloran
