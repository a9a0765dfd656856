#include "MixerFeature/Views/Accessibility.hpp"

#include <QAbstractSlider>
#include <QAccessible>
#include <QAccessibleWidget>

namespace velloran {
namespace {

constexpr const char* kHiddenProperty = "velloranAccessibilityHidden";
constexpr const char* kImageProperty = "velloranAccessibleImage";
constexpr const char* kValueTextProperty = "velloranAccessibleValueText";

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

// A slider whose value reads as a text of its own; its position stays reachable as a number.
class ValueTextSlider final : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit ValueTextSlider(QAbstractSlider* slider)
      : QAccessibleWidget(slider, QAccessible::Slider) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QString text(QAccessible::Text text) const override {
    if (text == QAccessible::Value) return widget()->property(kValueTextProperty).toString();
    return QAccessibleWidget::text(text);
  }

  QVariant currentValue() const override { return slider()->value(); }
  void setCurrentValue(const QVariant& value) override { slider()->setValue(value.toInt()); }
  QVariant maximumValue() const override { return slider()->maximum(); }
  QVariant minimumValue() const override { return slider()->minimum(); }
  QVariant minimumStepSize() const override { return slider()->singleStep(); }

 private:
  QAbstractSlider* slider() const { return static_cast<QAbstractSlider*>(widget()); }
};

QAccessibleInterface* factory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr) return nullptr;
  if (widget->property(kHiddenProperty).toBool()) return new HiddenAccessible(widget);
  if (widget->property(kImageProperty).toBool()) {
    return new QAccessibleWidget(widget, QAccessible::Graphic);
  }
  if (auto* slider = qobject_cast<QAbstractSlider*>(widget);
      slider != nullptr && slider->property(kValueTextProperty).isValid()) {
    return new ValueTextSlider(slider);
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

void setAccessibleValueText(QAbstractSlider* slider, const QString& text) {
  installFactory();
  const QVariant current = slider->property(kValueTextProperty);
  if (current.isValid() && current.toString() == text) return;
  slider->setProperty(kValueTextProperty, text);
  if (QAccessible::isActive()) {
    QAccessibleValueChangeEvent event(slider, slider->value());
    QAccessible::updateAccessibility(&event);
  }
}

}  // namespace velloran
