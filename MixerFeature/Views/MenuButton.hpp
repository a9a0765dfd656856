#pragma once

#include <QToolButton>

namespace velloran {

// A tool button that opens its menu at once and draws no menu indicator next to its symbol.
class MenuButton : public QToolButton {
 public:
  explicit MenuButton(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace velloran
