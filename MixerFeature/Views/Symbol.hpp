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

// Keeps a widget's effect running while the widget is on screen: from its show event to its hide
// event (a hidden window hides its children too), and never after it is gone.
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

// The one clock of every running effect: it ticks only while some effect is on screen, and each
// tick repaints the widgets that run one.
namespace animationclock {
// The current frame, which grows by one every tick.
int frame();
// Whether the clock is ticking.
bool isTicking();
}  // namespace animationclock

}  // namespace velloran
