#include "MixerFeature/Views/PlayingMark.hpp"

#include "MixerFeature/Views/AnimationClock.hpp"

namespace velloran {

PlayingMark::PlayingMark(int side, QWidget* parent)
    : SymbolView(Symbol::waveform, side, parent), runner_(new EffectRunner(this)) {}

qreal PlayingMark::layerOpacity(int layer) const {
  // One layer at a time is lit, stepping from the first to the last.
  if (!isAnimating()) return 1.0;
  return layer == AnimationClock::shared().frame() % symbolLayerCount(symbol()) ? 1.0 : 0.45;
}

}  // namespace velloran
