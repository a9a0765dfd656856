#pragma once

#include <QAbstractButton>

#include <optional>

#include "MixerFeature/Views/Symbol.hpp"

namespace velloran {

// A button drawn as a link: an optional symbol and a text in the link colour.
class LinkButton : public QAbstractButton {
 public:
  LinkButton(const QString& text, std::optional<Symbol> symbol, const QFont& font,
             QWidget* parent = nullptr);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int symbolSide() const;
  std::optional<Symbol> symbol_;
};

}  // namespace velloran
