#pragma once

#include <QWidget>

#include "MixerFeature/Views/EffectRunner.hpp"

namespace velloran {

// A small indeterminate progress indicator: a ring of ticks that turns while it is on screen.
class ProgressSpinner : public QWidget {
 public:
  explicit ProgressSpinner(int side, QWidget* parent = nullptr);

  bool isAnimating() const { return runner_->isRunning(); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int side_;
  EffectRunner* runner_;
};

}  // namespace velloran
