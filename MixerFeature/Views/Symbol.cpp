#include "MixerFeature/Views/Symbol.hpp"

#include <QEvent>
#include <QHash>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QSvgRenderer>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <unordered_set>
#include <vector>

namespace velloran {
namespace {

constexpr int kBarLayers = 5;
// How long each layer of the playing mark stays lit, and each step of the spinner.
constexpr int kTickMilliseconds = 180;

QSvgRenderer& rendererFor(Symbol symbol) {
  static QHash<int, std::shared_ptr<QSvgRenderer>> renderers;
  auto& renderer = renderers[static_cast<int>(symbol)];
  if (!renderer) {
    renderer = std::make_shared<QSvgRenderer>(QStringLiteral(":/velloran/symbols/") +
                                              symbolName(symbol) + QStringLiteral(".svg"));
  }
  return *renderer;
}

// The place of one element of the drawing inside `target`, which shows the whole view box.
QRectF elementRect(QSvgRenderer& renderer, const QString& id, const QRectF& target) {
  const QRectF box = renderer.viewBoxF();
  const QRectF element = renderer.boundsOnElement(id);
  const qreal sx = target.width() / box.width();
  const qreal sy = target.height() / box.height();
  return QRectF(target.x() + (element.x() - box.x()) * sx,
                target.y() + (element.y() - box.y()) * sy, element.width() * sx,
                element.height() * sy);
}

// Paints `color` over everything drawn so far, keeping its coverage.
void tint(QImage& image, const QColor& color) {
  QPainter painter(&image);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(QRectF(QPointF(0, 0), image.deviceIndependentSize()), color);
}

QImage blank(int pixels, qreal devicePixelRatio) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(devicePixelRatio);
  image.fill(Qt::transparent);
  return image;
}

// Whether some part of `widget` lies on a screen. A window may be taller than its screen.
bool isOnScreen(const QWidget* widget) {
  const QScreen* screen = widget->screen();
  if (screen == nullptr) return true;
  return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size())
      .intersects(screen->virtualGeometry());
}

// The widgets that run an effect, repainted on every tick of one shared timer: those that a
// screen shows, since each widget repainted on its own costs the window's painting a share of all
// the others.
struct Clock {
  QTimer timer;
  std::unordered_set<QWidget*> widgets;
  int frame = 0;

  Clock() {
    timer.setInterval(kTickMilliseconds);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      ++frame;
      for (QWidget* widget : widgets) {
        if (isOnScreen(widget)) widget->update();
      }
    });
  }

  static Clock& shared() {
    static Clock* clock = new Clock();  // lives with the process; a timer can't outlive Qt
    return *clock;
  }

  void add(QWidget* widget) {
    widgets.insert(widget);
    if (!timer.isActive()) timer.start();
  }
  void remove(QWidget* widget) {
    widgets.erase(widget);
    if (widgets.empty()) timer.stop();
  }
};

}  // namespace

QString symbolName(Symbol symbol) {
  switch (symbol) {
    case Symbol::speakerSlashFill:
      return QStringLiteral("speaker.slash.fill");
    case Symbol::speakerSlash:
      return QStringLiteral("speaker.slash");
    case Symbol::waveform:
      return QStringLiteral("waveform");
    case Symbol::globe:
      return QStringLiteral("globe");
    case Symbol::arrowDownCircleFill:
      return QStringLiteral("arrow.down.circle.fill");
    case Symbol::sliderHorizontal3:
      return QStringLiteral("slider.horizontal.3");
    case Symbol::exclamationmarkTriangleFill:
      return QStringLiteral("exclamationmark.triangle.fill");
    case Symbol::puzzlepieceExtension:
      return QStringLiteral("puzzlepiece.extension");
    case Symbol::ellipsisCircle:
      return QStringLiteral("ellipsis.circle");
    case Symbol::checkmarkCircleFill:
      return QStringLiteral("checkmark.circle.fill");
  }
  return {};
}

QImage renderSymbol(Symbol symbol, int side, qreal devicePixelRatio, const SymbolStyle& style,
                    const std::function<qreal(int layer)>& layerOpacity) {
  QSvgRenderer& renderer = rendererFor(symbol);
  const int pixels = std::max(1, static_cast<int>(std::ceil(side * devicePixelRatio)));
  const QRectF target(0, 0, side, side);
  QImage image = blank(pixels, devicePixelRatio);

  if (style.rendering == SymbolStyle::Rendering::palette) {
    for (const auto& [id, color] : {std::pair{QStringLiteral("secondary"), style.secondary},
                                    std::pair{QStringLiteral("primary"), style.primary}}) {
      if (!renderer.elementExists(id)) continue;
      QImage layer = blank(pixels, devicePixelRatio);
      {
        QPainter painter(&layer);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, id, elementRect(renderer, id, target));
      }
      tint(layer, color);
      QPainter painter(&image);
      painter.drawImage(QPointF(0, 0), layer);
    }
    return image;
  }

  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (layerOpacity && renderer.elementExists(QStringLiteral("bar0"))) {
      for (int layer = 0; layer < kBarLayers; ++layer) {
        const QString id = QStringLiteral("bar%1").arg(layer);
        painter.setOpacity(layerOpacity(layer));
        renderer.render(&painter, id, elementRect(renderer, id, target));
      }
    } else {
      renderer.render(&painter, target);
    }
  }
  if (style.rendering == SymbolStyle::Rendering::monochrome) tint(image, style.primary);
  if (renderer.elementExists(QStringLiteral("knockout"))) {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    const QString id = QStringLiteral("knockout");
    renderer.render(&painter, id, elementRect(renderer, id, target));
  }
  return image;
}

SymbolView::SymbolView(Symbol symbol, int side, QWidget* parent)
    : QWidget(parent), symbol_(symbol), side_(side) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolView::setSymbol(Symbol symbol) {
  if (symbol == symbol_) return;
  symbol_ = symbol;
  update();
}

void SymbolView::setSymbolStyle(const SymbolStyle& style) {
  if (style == style_) return;
  style_ = style;
  update();
}

QSize SymbolView::sizeHint() const {
  return QSize(side_, side_);
}

bool SymbolView::hasLayers() const {
  return symbol_ == Symbol::waveform;
}

qreal SymbolView::layerOpacity(int) const {
  return 1.0;
}

void SymbolView::paintEvent(QPaintEvent*) {
  const int side = std::min({width(), height(), side_});
  std::function<qreal(int)> layers;
  if (hasLayers()) layers = [this](int layer) { return layerOpacity(layer); };
  const QImage image = renderSymbol(symbol_, side, devicePixelRatioF(), style_, layers);
  QPainter painter(this);
  painter.drawImage(QPointF((width() - side) / 2.0, (height() - side) / 2.0), image);
}

EffectRunner::EffectRunner(QWidget* widget) : QObject(widget), widget_(widget) {
  widget->installEventFilter(this);
  setRunning(widget->isVisible());
}

EffectRunner::~EffectRunner() {
  setRunning(false);
}

bool EffectRunner::eventFilter(QObject* watched, QEvent* event) {
  if (watched == widget_) {
    if (event->type() == QEvent::Show) setRunning(true);
    if (event->type() == QEvent::Hide) setRunning(false);
  }
  return false;
}

void EffectRunner::setRunning(bool running) {
  if (running == isRunning_) return;
  isRunning_ = running;
  if (running) {
    Clock::shared().add(widget_);
  } else {
    Clock::shared().remove(widget_);
  }
}

PlayingMark::PlayingMark(int side, QWidget* parent)
    : SymbolView(Symbol::waveform, side, parent), runner_(new EffectRunner(this)) {}

qreal PlayingMark::layerOpacity(int layer) const {
  // One bar at a time is lit, stepping from left to right.
  if (!isAnimating()) return 1.0;
  return layer == Clock::shared().frame % kBarLayers ? 1.0 : 0.45;
}

ProgressSpinner::ProgressSpinner(int side, QWidget* parent)
    : QWidget(parent), side_(side), runner_(new EffectRunner(this)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ProgressSpinner::sizeHint() const {
  return QSize(side_, side_);
}

void ProgressSpinner::paintEvent(QPaintEvent*) {
  constexpr int kTicks = 8;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal side = std::min(width(), height());
  painter.translate(width() / 2.0, height() / 2.0);
  QColor color = palette().color(QPalette::WindowText);
  QPen pen(color, std::max(1.0, side / 8.0), Qt::SolidLine, Qt::RoundCap);
  const int lead = Clock::shared().frame % kTicks;
  for (int tick = 0; tick < kTicks; ++tick) {
    // The leading tick is darkest; the others fade behind it.
    const int behind = (lead - tick + kTicks) % kTicks;
    color.setAlphaF(static_cast<float>(1.0 - 0.8 * behind / kTicks));
    pen.setColor(color);
    painter.setPen(pen);
    painter.drawLine(QPointF(0, -side * 0.25), QPointF(0, -side * 0.45));
    painter.rotate(360.0 / kTicks);
  }
}

namespace animationclock {

int frame() {
  return Clock::shared().frame;
}

bool isTicking() {
  return Clock::shared().timer.isActive();
}

}  // namespace animationclock

}  // namespace velloran
