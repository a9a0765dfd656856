#pragma once

#include <QImage>
#include <QString>

#include <functional>

#include "MixerFeature/Views/SymbolStyle.hpp"

namespace velloran {

// The symbols the window draws; each is an SVG of our own among the module's resources.
enum class Symbol {
  speakerSlashFill,
  speakerSlash,
  waveform,
  globe,
  arrowDownCircleFill,
  sliderHorizontal3,
  exclamationmarkTriangleFill,
  puzzlepieceExtension,
  ellipsisCircle,
  checkmarkCircleFill,
};

// The symbol's name, such as "speaker.slash.fill"; also its resource's name.
QString symbolName(Symbol symbol);

// The number of layers a variable-colour effect steps through: the shapes marked "bar0",
// "bar1", … in the symbol's drawing, none for most symbols.
int symbolLayerCount(Symbol symbol);

// The symbol drawn `side` device-independent pixels square at `devicePixelRatio`. Shapes marked
// "knockout" are cut out of what is under them. `layerOpacity`, when given, sets the opacity of
// each of the symbol's layers.
QImage renderSymbol(Symbol symbol, int side, qreal devicePixelRatio, const SymbolStyle& style,
                    const std::function<qreal(int layer)>& layerOpacity = {});

}  // namespace velloran
