/*
 * Wires a checkable button or action so that a click only reports the value asked for, then shows
 * the owner's value again on the next turn of the event loop.
 */
#include "MixerFeature/Views/AskOnClick.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QTimer>

namespace velloran {
namespace {

template <class Checkable, class Signal>
void connectAsking(Checkable* checkable, Signal clicked, std::function<void(bool)> ask,
                   std::function<bool()> ownersValue) {
  QObject::connect(
      checkable, clicked, checkable,
      [checkable, ask = std::move(ask), ownersValue = std::move(ownersValue)](bool checked) {
        ask(checked);
        // A zero delay runs after this click and the owner's reply to it. Tying the timer to the
        // control drops it if the control is gone, and the blocker stops the reset from emitting
        // toggled.
        QTimer::singleShot(0, checkable, [checkable, ownersValue] {
          const QSignalBlocker blocker(checkable);
          checkable->setChecked(ownersValue());
        });
      });
}

}  // namespace

void askOnClick(QAbstractButton* checkable, std::function<void(bool checked)> ask,
                std::function<bool()> ownersValue) {
  connectAsking(checkable, &QAbstractButton::clicked, std::move(ask), std::move(ownersValue));
}

void askOnClick(QAction* checkable, std::function<void(bool checked)> ask,
                std::function<bool()> ownersValue) {
  connectAsking(checkable, &QAction::triggered, std::move(ask), std::move(ownersValue));
}

}  // namespace velloran
