#pragma once

#include "MixerFeature/Views/EffectRunner.hpp"
#include "MixerFeature/Views/SymbolView.hpp"

namespace velloran {

// The playing mark: "waveform" whose bars light up one after the other, repeating, while the mark
// is on screen. A hidden mark (its window hidden too) does no periodic work.
class PlayingMark : public SymbolView {
 public:
  explicit PlayingMark(int side, QWidget* parent = nullptr);

  // Whether the effect is running.
  bool isAnimating() const { return runner_->isRunning(); }

 protected:
  qreal layerOpacity(int layer) const override;

 private:
  EffectRunner* runner_;
};

}  // namespace velloran
