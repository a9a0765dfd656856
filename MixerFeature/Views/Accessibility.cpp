#include "MixerFeature/Views/Accessibility.hpp"

#include <QAbstractSlider>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QLayout>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Platform/Workspace/QtText.hpp"

namespace velloran {
namespace {

constexpr const char* kHiddenProperty = "velloranAccessibilityHidden";
constexpr const char* kImageProperty = "velloranAccessibleImage";
constexpr const char* kPercentProperty = "velloranAccessiblePercent";
constexpr const char* kValueTextProperty = "velloranAccessibleValueText";
constexpr const char* kWindowProperty = "velloranAccessibleWindow";
constexpr const char* kLaidOutOrderProperty = "velloranAccessibleOrderAsLaidOut";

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

// A level slider as its row shows it: a whole per cent, with the row's own words as its value
// text. The slider itself moves in finer steps, which only dragging needs.
class LevelSlider final : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit LevelSlider(QAbstractSlider* slider) : QAccessibleWidget(slider, QAccessible::Slider) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QString text(QAccessible::Text text) const override {
    if (text == QAccessible::Value) return widget()->property(kValueTextProperty).toString();
    return QAccessibleWidget::text(text);
  }

  QVariant currentValue() const override { return widget()->property(kPercentProperty).toInt(); }
  void setCurrentValue(const QVariant& value) override {
    // A per cent of the slider's whole range, rounded to the slider's nearest step; whatever a
    // tool sends beyond it is taken as its end, and what is no number at all is left alone.
    bool isNumber = false;
    const double asked = value.toDouble(&isNumber);
    if (!isNumber || std::isnan(asked)) return;
    const double percent = std::clamp(asked, 0.0, 100.0);
    const int span = slider()->maximum() - slider()->minimum();
    slider()->setValue(slider()->minimum() + static_cast<int>(std::lround(percent * span / 100)));
  }
  QVariant maximumValue() const override { return 100; }
  QVariant minimumValue() const override { return 0; }
  QVariant minimumStepSize() const override { return 1; }

 private:
  QAbstractSlider* slider() const { return static_cast<QAbstractSlider*>(widget()); }
};

// The child widgets of a container in the order its layout places them (its items depth first,
// through nested layouts), then any it doesn't place, in the order they were made. Kept until the
// container's children or layout change: an assistive tool reads the children one by one, and a
// window may hold thousands of rows.
class LaidOutOrder final : public QObject {
 public:
  explicit LaidOutOrder(QWidget* container) : container_(container) {
    container->installEventFilter(this);
  }

  int count() {
    if (!isBuilt()) rebuild();
    return static_cast<int>(children_.size());
  }
  QWidget* at(int index) {
    if (!isBuilt() || (isInRange(index) && !isInPlace(index))) rebuild();
    return isInRange(index) ? children_[static_cast<size_t>(index)].widget : nullptr;
  }
  int indexOf(QWidget* child) {
    if (!isBuilt()) rebuild();
    auto found = indexes_.find(child);
    if (found != indexes_.end() && isInPlace(found->second)) return found->second;
    rebuild();
    found = indexes_.find(child);
    return found == indexes_.end() ? -1 : found->second;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == container_) {
      switch (event->type()) {
        case QEvent::ChildAdded:
        case QEvent::ChildRemoved:
        case QEvent::LayoutRequest:
          isBuilt_ = false;
          break;
        default:
          break;
      }
    }
    return false;
  }

 private:
  struct Child {
    QWidget* widget;
    // Its index among the layout's own items, or -1 when it sits in a nested layout or none.
    int item;
  };

  bool isBuilt() const {
    // A layout that went since leaves `layout_` null, which the container's may not be.
    QLayout* layout = container_->layout();
    return isBuilt_ && layout == layout_.data() && (layout != nullptr) == wasBuiltWithLayout_ &&
           (layout == nullptr || layout->count() == itemCount_);
  }
  bool isInRange(int index) const {
    return index >= 0 && index < static_cast<int>(children_.size());
  }
  // The layout tells of a change to its items only through an event it posts: until that arrives,
  // a child read is checked against the layout's item where it was found, so that no order read
  // in between is stale.
  bool isInPlace(int index) const {
    const Child& child = children_[static_cast<size_t>(index)];
    return child.item < 0 || layout_->itemAt(child.item)->widget() == child.widget;
  }

  static bool isChild(const QWidget* container, const QWidget* widget) {
    return widget->parentWidget() == container && !widget->isWindow();
  }

  void appendLaidOut(QLayout* layout, bool isTopLevel) {
    for (int index = 0; index < layout->count(); ++index) {
      QLayoutItem* item = layout->itemAt(index);
      if (QWidget* widget = item->widget()) {
        if (isChild(container_, widget)) children_.push_back({widget, isTopLevel ? index : -1});
      } else if (QLayout* nested = item->layout()) {
        appendLaidOut(nested, false);
      }
    }
  }

  void rebuild() {
    children_.clear();
    indexes_.clear();
    layout_ = container_->layout();
    wasBuiltWithLayout_ = layout_ != nullptr;
    itemCount_ = layout_ != nullptr ? layout_->count() : 0;
    if (layout_ != nullptr) appendLaidOut(layout_, true);
    std::unordered_set<QWidget*> laidOut;
    for (const Child& child : children_) laidOut.insert(child.widget);
    for (QObject* object : container_->QObject::children()) {
      if (!object->isWidgetType()) continue;
      auto* widget = static_cast<QWidget*>(object);
      if (isChild(container_, widget) && !laidOut.contains(widget))
        children_.push_back({widget, -1});
    }
    for (size_t index = 0; index < children_.size(); ++index) {
      indexes_.emplace(children_[index].widget, static_cast<int>(index));
    }
    isBuilt_ = true;
  }

  QWidget* container_;
  bool isBuilt_ = false;
  QPointer<QLayout> layout_;
  bool wasBuiltWithLayout_ = false;
  int itemCount_ = 0;
  std::vector<Child> children_;
  std::unordered_map<QWidget*, int> indexes_;
};

// A container whose accessible children come in the order of `LaidOutOrder`.
class LaidOutContainer final : public QAccessibleWidget {
 public:
  explicit LaidOutContainer(QWidget* widget)
      : QAccessibleWidget(widget), order_(std::make_unique<LaidOutOrder>(widget)) {}

  int childCount() const override { return order_->count(); }
  QAccessibleInterface* child(int index) const override {
    QWidget* child = order_->at(index);
    return child == nullptr ? nullptr : QAccessible::queryAccessibleInterface(child);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (child == nullptr || child->object() == nullptr || !child->object()->isWidgetType()) {
      return -1;
    }
    return order_->indexOf(static_cast<QWidget*>(child->object()));
  }

 private:
  // Made with the interface, which Qt keeps until the container goes.
  std::unique_ptr<LaidOutOrder> order_;
};

bool keepsOrderAsLaidOut(const QWidget* widget) {
  if (widget->property(kLaidOutOrderProperty).toBool()) return true;
  // A plain container that only groups some of the children of one that keeps the order.
  const QWidget* parent = widget->parentWidget();
  return widget->metaObject() == &QWidget::staticMetaObject && !widget->isWindow() &&
         parent != nullptr && parent->property(kLaidOutOrderProperty).toBool();
}

QAccessibleInterface* factory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr) return nullptr;
  if (widget->property(kHiddenProperty).toBool()) return new HiddenAccessible(widget);
  if (widget->property(kImageProperty).toBool()) {
    return new QAccessibleWidget(widget, QAccessible::Graphic);
  }
  if (widget->property(kWindowProperty).toBool()) {
    return new QAccessibleWidget(widget, QAccessible::Window);
  }
  if (auto* slider = qobject_cast<QAbstractSlider*>(widget);
      slider != nullptr && slider->property(kPercentProperty).isValid()) {
    return new LevelSlider(slider);
  }
  if (keepsOrderAsLaidOut(widget)) return new LaidOutContainer(widget);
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

void setAccessibleLevel(QAbstractSlider* slider, int percent, const QString& text,
                        const QString& description) {
  installFactory();
  if (slider->accessibleDescription() != description) slider->setAccessibleDescription(description);
  const QVariant shownPercent = slider->property(kPercentProperty);
  if (shownPercent.isValid() && shownPercent.toInt() == percent &&
      slider->property(kValueTextProperty).toString() == text) {
    return;
  }
  slider->setProperty(kPercentProperty, percent);
  slider->setProperty(kValueTextProperty, text);
  if (QAccessible::isActive()) {
    QAccessibleValueChangeEvent event(slider, percent);
    QAccessible::updateAccessibility(&event);
  }
}

void setPlainToolTip(QWidget* widget, const QString& text) {
  const QString toolTip = plainToolTip(text);
  if (widget->toolTip() != toolTip) widget->setToolTip(toolTip);
  if (widget->accessibleDescription() != text) widget->setAccessibleDescription(text);
}

void setAccessibleWindow(QWidget* widget) {
  installFactory();
  widget->setProperty(kWindowProperty, true);
}

void keepAccessibleOrderAsLaidOut(QWidget* widget) {
  installFactory();
  widget->setProperty(kLaidOutOrderProperty, true);
}

}  // namespace velloran
