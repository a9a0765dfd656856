#include "MixerFeature/Views/Accessibility.hpp"

#include <QAccessible>
#include <QAccessibleWidget>

namespace velloran {
namespace {

constexpr const char* kHiddenProperty = "velloranAccessibilityHidden";
constexpr const char* kImageProperty = "velloranAccessibleImage";

class HiddenAccessible final : public QAccessibleWidget {
 public:
  explicit HiddenAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::NoRole) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.invisible = true;
    state.focusable = false;
    return state;
  }
  QString text(QAccessible::Text) const override { return {}; }
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
};

QAccessibleInterface* factory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr) return nullptr;
  if (widget->property(kHiddenProperty).toBool()) return new HiddenAccessible(widget);
  if (widget->property(kImageProperty).toBool()) {
    return new QAccessibleWidget(widget, QAccessible::Graphic);
  }
  return nullptr;
}

void installFactory() {
  static const bool installed = [] {
    QAccessible::installFactory(factory);
    return true;
  }();
  (void)installed;
}

}  // namespace

void hideFromAccessibility(QWidget* widget) {
  installFactory();
  widget->setProperty(kHiddenProperty, true);
}

void setAccessibleImage(QWidget* widget, const QString& label) {
  installFactory();
  widget->setProperty(kImageProperty, true);
  widget->setAccessibleName(label);
}

}  // namespace velloran
