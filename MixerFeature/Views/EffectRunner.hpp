#pragma once

#include <QObject>

class QEvent;
class QWidget;

namespace velloran {

// Keeps a widget's effect running while the widget is on screen: from its show event to its hide
// event (a hidden window hides its children too), and never after it is gone. A running effect's
// widget is repainted on every tick of the animation clock.
class EffectRunner : public QObject {
 public:
  explicit EffectRunner(QWidget* widget);
  ~EffectRunner() override;

  bool isRunning() const { return isRunning_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setRunning(bool running);
  QWidget* widget_;
  bool isRunning_ = false;
};

}  // namespace velloran
