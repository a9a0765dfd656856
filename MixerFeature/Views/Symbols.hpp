#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

#include <functional>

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

// How a symbol is coloured.
struct SymbolStyle {
  enum class Rendering {
    // Every shape in one colour.
    monochrome,
    // The shapes marked "primary" in the first colour, those marked "secondary" in the second.
    palette,
    // The symbol's own colours.
    multicolour,
  };
  Rendering rendering = Rendering::monochrome;
  QColor primary = Qt::black;
  QColor secondary = Qt::black;

  static SymbolStyle monochrome(QColor color) { return {Rendering::monochrome, color, color}; }
  static SymbolStyle palette(QColor primary, QColor secondary) {
    return {Rendering::palette, primary, secondary};
  }
  static SymbolStyle multicolour() { return {Rendering::multicolour, {}, {}}; }

  friend bool operator==(const SymbolStyle&, const SymbolStyle&) = default;
};

// The symbol drawn `side` device-independent pixels square at `devicePixelRatio`. Shapes marked
// "knockout" are cut out of what is under them. `layerOpacity`, when given, sets the opacity of
// each shape marked "bar<n>" (the layers a variable-colour effect steps through).
QImage renderSymbol(Symbol symbol, int side, qreal devicePixelRatio, const SymbolStyle& style,
                    const std::function<qreal(int layer)>& layerOpacity = {});

// A widget that shows one symbol, centred in a square of the given side.
class SymbolView : public QWidget {
 public:
  SymbolView(Symbol symbol, int side, QWidget* parent = nullptr);

  Symbol symbol() const { return symbol_; }
  void setSymbol(Symbol symbol);
  const SymbolStyle& symbolStyle() const { return style_; }
  void setSymbolStyle(const SymbolStyle& style);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  // The opacity of layer n; all layers opaque unless a subclass animates them.
  virtual qreal layerOpacity(int layer) const;
  bool hasLayers() const;

 private:
  Symbol symbol_;
  int side_;
  SymbolStyle style_;
};

// The playing mark: "waveform" whose bars light up one after the other, repeating, while the mark
// is on screen. A hidden mark (its window hidden too) does no periodic work.
class PlayingMark : public SymbolView {
 public:
  explicit PlayingMark(int side, QWidget* parent = nullptr);
  ~PlayingMark() override;

  // Whether the effect is running.
  bool isAnimating() const { return isAnimating_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  qreal layerOpacity(int layer) const override;

 private:
  void setAnimating(bool animating);
  bool isAnimating_ = false;
};

// A small indeterminate progress indicator: a ring of ticks that turns while it is on screen.
class ProgressSpinner : public QWidget {
 public:
  explicit ProgressSpinner(int side, QWidget* parent = nullptr);
  ~ProgressSpinner() override;

  bool isAnimating() const { return isAnimating_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void setAnimating(bool animating);
  int side_;
  bool isAnimating_ = false;
};

// The one clock of every running effect: it ticks only while some effect is on screen, and each
// tick repaints the widgets that run one.
namespace animationclock {
// The current frame, which grows by one every tick.
int frame();
// Whether the clock is ticking.
bool isTicking();
}  // namespace animationclock

}  // namespace velloran
