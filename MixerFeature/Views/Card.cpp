#include "MixerFeature/Views/Card.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "MixerFeature/Views/SymbolView.hpp"
#include "Platform/Workspace/QtText.hpp"

namespace velloran {
namespace {

constexpr qreal kCardRadius = 8;

}  // namespace

Card::Card(QWidget* parent) : QWidget(parent) {}

void Card::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), kCardRadius, kCardRadius);
  painter.fillPath(path, style::quaternaryFill(palette()));
}

QLabel* Card::wrappingText(const std::string& text, style::TextStyle textStyle, bool isSecondary) {
  auto* label = new QLabel(qt(text), this);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setFont(style::font(textStyle));
  // Preferred, not Minimum: a wrapping label's own size hint assumes a narrower, taller shape,
  // and the layout would keep that height as the least the label may have.
  // The height follows the width: a policy set after the wrap would drop that.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  label->setSizePolicy(policy);
  if (isSecondary) label->setPalette(style::secondaryText(label->palette()));
  return label;
}

QHBoxLayout* Card::symbolLabel(SymbolView* symbol, QLabel* title) {
  auto* layout = new QHBoxLayout();
  layout->setSpacing(6);
  layout->addWidget(symbol, 0, Qt::AlignTop);
  layout->addWidget(title, 1);
  return layout;
}

QVBoxLayout* Card::paddedTop(QWidget* widget, int top) {
  auto* layout = new QVBoxLayout();
  layout->setContentsMargins(0, top, 0, 0);
  layout->addWidget(widget, 0, Qt::AlignLeft);
  return layout;
}

}  // namespace velloran
