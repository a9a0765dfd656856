#include "MixerFeature/Views/MixerView.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "MixerFeature/Views/Accessibility.hpp"
#include "MixerFeature/Views/AppRow.hpp"
#include "MixerFeature/Views/ExtensionInvitation.hpp"
#include "MixerFeature/Views/FooterView.hpp"
#include "MixerFeature/Views/PermissionBanner.hpp"
#include "MixerFeature/Views/Styles.hpp"
#include "MixerFeature/Views/SymbolView.hpp"
#include "MixerFeature/Views/TabRow.hpp"
#include "MixerFeature/Views/UpdateBanner.hpp"
#include "MixerFeature/Views/WelcomeCard.hpp"
#include "MixerFeature/ViewsStrings.hpp"
#include "Platform/Foundation/AppLogger.hpp"
#include "Platform/Workspace/Workspace.hpp"

namespace velloran {
namespace {

constexpr int kPadding = 16;
constexpr int kSpacing = 12;
constexpr int kEmptyStatePadding = 16;
// More rows than this changed in one redraw, and the window is painted once, whole, rather than
// piece by piece: each changed part Qt paints on its own costs a walk past the rows after it.
constexpr int kRowsChangedPieceByPiece = 8;
// Rows sit in groups of at most this many, one widget each, in the rows' area: Qt walks a widget's
// siblings one by one, to paint them (recursing once per sibling, on the main thread's stack, which
// some 30,000 siblings overflow) and each time one of them is repainted by itself, so no widget may
// have thousands of them.
constexpr std::size_t kRowsPerGroup = 100;
// The window shows at most this many tab rows, the first ones in its order: each row costs the
// main thread time and memory, and no window shows more than a few dozen on a screen.
constexpr std::size_t kMaximumTabRows = 10'000;

const Logger& viewsLogger() {
  static const Logger& log = makeAppLogger("MixerView");
  return log;
}

QWidget* makeEmptyState(QWidget* parent) {
  auto* widget = new QWidget(parent);
  auto* layout = new QHBoxLayout(widget);
  layout->setContentsMargins(0, kEmptyStatePadding, 0, kEmptyStatePadding);
  layout->setSpacing(6);
  auto* label = new QLabel(QString::fromStdString(ViewsStrings::mixerEmptyTitle()), widget);
  label->setTextFormat(Qt::PlainText);
  label->setFont(style::font(style::TextStyle::body));
  label->setPalette(style::secondaryText(label->palette()));
  auto* symbol = new SymbolView(Symbol::speakerSlash, label->fontMetrics().height(), widget);
  symbol->setSymbolStyle(SymbolStyle::monochrome(style::secondary(label->palette())));
  layout->addStretch(1);
  layout->addWidget(symbol, 0, Qt::AlignVCenter);
  layout->addWidget(label, 0, Qt::AlignVCenter);
  layout->addStretch(1);
  return widget;
}

// Whether `layouts` hold exactly `widgets`, in this order, `perLayout` to a layout (the last ones
// fewer or none).
bool isArranged(const std::vector<QVBoxLayout*>& layouts, const std::vector<QWidget*>& widgets,
                std::size_t perLayout) {
  for (std::size_t index = 0; index < layouts.size(); ++index) {
    const std::size_t begin = std::min(index * perLayout, widgets.size());
    const std::size_t end = std::min(begin + perLayout, widgets.size());
    QVBoxLayout* layout = layouts[index];
    if (layout->count() != static_cast<int>(end - begin)) return false;
    for (std::size_t widget = begin; widget < end; ++widget) {
      if (layout->itemAt(static_cast<int>(widget - begin))->widget() != widgets[widget]) {
        return false;
      }
    }
  }
  return true;
}

// Puts exactly `widgets` into `layouts`, in this order, `perLayout` to a layout, in one pass
// however many come, go or move: a widget that stays with its layout's widget keeps its layout
// item, one placed under another one is given to it, and no widget is looked for in a layout.
void arrange(const std::vector<QVBoxLayout*>& layouts, const std::vector<QWidget*>& widgets,
             std::size_t perLayout) {
  std::unordered_map<QWidget*, QLayoutItem*> items;
  for (QVBoxLayout* layout : layouts) {
    while (QLayoutItem* item = layout->takeAt(layout->count() - 1)) {
      items.emplace(item->widget(), item);
    }
  }
  for (std::size_t index = 0; index < widgets.size(); ++index) {
    QVBoxLayout* layout = layouts[index / perLayout];
    QWidget* widget = widgets[index];
    const auto found = items.find(widget);
    if (found != items.end() && widget->parentWidget() == layout->parentWidget()) {
      layout->addItem(found->second);
      items.erase(found);
    } else {
      layout->addWidget(widget);
    }
  }
  for (const auto& entry : items) delete entry.second;
}

QWidget* makeRowGroup(QWidget* rowsArea) {
  auto* group = new QWidget(rowsArea);
  group->setObjectName(QStringLiteral("rowGroup"));
  auto* layout = new QVBoxLayout(group);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(kSpacing);
  return group;
}

QVBoxLayout* layoutOf(QWidget* group) {
  return static_cast<QVBoxLayout*>(group->layout());
}

// Takes rows out of the window into `leaving`, which is deleted when control is back in the event
// loop, since the row may be the one whose signal is running.
template <class Key, class Row>
void removeRowsExcept(std::unordered_map<Key, Row*>& rows, const std::unordered_set<Key>& keep,
                      QWidget* leaving) {
  for (auto row = rows.begin(); row != rows.end();) {
    if (keep.contains(row->first)) {
      ++row;
    } else {
      row->second->setParent(leaving);
      row = rows.erase(row);
    }
  }
}

}  // namespace

MixerView::MixerView(MixerViewModel& viewModel, SupportViewModel& support,
                     FlagBinding isWelcomeDismissed, OpenURLAction openURL, QWidget* parent)
    : QWidget(parent),
      viewModel_(viewModel),
      support_(support),
      isWelcomeDismissed_(std::move(isWelcomeDismissed)),
      openURL_(openURL ? std::move(openURL)
                       : OpenURLAction([](const URL& url) { Workspace::shared().open(url); })),
      stack_(new QVBoxLayout(this)),
      updateBanner_(new UpdateBanner(this)),
      welcomeCard_(new WelcomeCard(this)),
      permissionBanner_(new PermissionBanner(this)),
      rowsArea_(new QWidget(this)),
      rowsLayout_(new QVBoxLayout(rowsArea_)),
      emptyState_(makeEmptyState(this)),
      divider_(new QFrame(this)),
      footer_(new FooterView(this)) {
  arrangeParts();
  connectActions();
  observeModels();
  dirty_.set();
  refresh();
}

void MixerView::arrangeParts() {
  setFixedWidth(kWidth);
  // Controls without a text style of their own (checkboxes, buttons) use the body style.
  setFont(style::font(style::TextStyle::body));
  stack_->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  stack_->setSpacing(kSpacing);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  // The rows' area paints its background (the window's colour) under its rows: Qt then takes its
  // whole rectangle as painted at once, instead of adding each row's pieces to the painted region
  // one by one, which costs as much as the pieces already in it.
  rowsArea_->setAutoFillBackground(true);
  rowsLayout_->setSpacing(kSpacing);
  // Rows are made as applications and tabs arrive, a browser's tabs often long after the rows
  // below it: screen readers meet them in the order they are shown, as the Tab key does.
  keepAccessibleOrderAsLaidOut(rowsArea_);
  divider_->setFrameShape(QFrame::HLine);
  divider_->setFrameShadow(QFrame::Sunken);
  const std::pair<QWidget*, const char*> parts[] = {{updateBanner_, "updateBanner"},
                                                    {welcomeCard_, "welcomeCard"},
                                                    {permissionBanner_, "permissionBanner"},
                                                    {rowsArea_, "rows"},
                                                    {emptyState_, "emptyState"},
                                                    {divider_, "divider"},
                                                    {footer_, "footer"}};
  for (const auto& [part, name] : parts) {
    part->setObjectName(QLatin1String(name));
    stack_->addWidget(part);
  }
}

void MixerView::connectActions() {
  updateBanner_->setShowUpdate([this] {
    if (support_.updater().checkForUpdates) support_.updater().checkForUpdates();
  });
  welcomeCard_->setActions({
      .setSendsCrashReports = [this](bool x) { support_.setSendsCrashReports(x); },
      .openURL = openURL_,
      .dismiss =
          [this] {
            isWelcomeDismissed_.set(true);
            markDirty(Sections().set(welcomeSection));
          },
  });
  permissionBanner_->setOpenURL(openURL_);
  FooterView::Actions footerActions{
      .setLaunchesAtLogin = [this](bool x) { viewModel_.setLaunchesAtLogin(x); },
      .checkQuietly = {},
      .checkForUpdates = {},
      .setSendsCrashReports = [this](bool x) { support_.setSendsCrashReports(x); },
      .openURL = openURL_,
  };
  if (support_.updater().isAvailable) {
    footerActions.checkQuietly = [this] {
      if (support_.updater().checkQuietly) support_.updater().checkQuietly();
    };
    footerActions.checkForUpdates = [this] {
      if (support_.updater().checkForUpdates) support_.updater().checkForUpdates();
    };
  }
  footer_->setActions(std::move(footerActions));
}

void MixerView::observeModels() {
  mixerSubscription_ = viewModel_.observable().observe([this](MixerViewModel::Field field) {
    using Field = MixerViewModel::Field;
    switch (field) {
      case Field::apps:
      case Field::tabs:
      case Field::volumes:
      case Field::tabVolumes:
      case Field::hasWaitedForExtensions:
      case Field::browserTabs:
        markDirty(Sections().set(rowSection));
        break;
      case Field::isPermissionMissing:
        markDirty(Sections().set(bannerSection));
        break;
      case Field::launchesAtLogin:
        markDirty(Sections().set(footerSection));
        break;
      case Field::audioApps:
      case Field::adjustedApps:
      case Field::adjustedBrowsers:
      case Field::queues:
      case Field::runCount:
        break;
    }
  });
  supportSubscription_ = support_.observable().observe([this](SupportViewModel::Field field) {
    using Field = SupportViewModel::Field;
    switch (field) {
      case Field::foundUpdate:
        markDirty(Sections().set(bannerSection));
        break;
      case Field::lastCheck:
        markDirty(Sections().set(footerSection));
        break;
      case Field::sendsCrashReports:
        markDirty(Sections().set(welcomeSection).set(footerSection));
        break;
    }
  });

  if (isWelcomeDismissed_.observe) {
    // A write from anywhere in the process redraws the card; from another thread it is handed to
    // this one.
    welcomeFlagObservation_ = isWelcomeDismissed_.observe([this] {
      QMetaObject::invokeMethod(
          this, [this] { markDirty(Sections().set(welcomeSection)); }, Qt::QueuedConnection);
    });
  }
}

namespace {

// Appends the widgets under `item` that the Tab key visits, in the order its layouts place them
// on screen: top to bottom in a column, along the line in a row.
void appendFocusChain(QLayoutItem* item, std::vector<QWidget*>& chain) {
  if (QWidget* widget = item->widget()) {
    if ((widget->focusPolicy() & Qt::TabFocus) != 0) chain.push_back(widget);
    if (widget->layout() != nullptr) appendFocusChain(widget->layout(), chain);
  } else if (QLayout* layout = item->layout()) {
    for (int index = 0; index < layout->count(); ++index) {
      appendFocusChain(layout->itemAt(index), chain);
    }
  }
}

}  // namespace

MixerView::~MixerView() = default;

void MixerView::markDirty(Sections sections) {
  dirty_ |= sections;
  if (isRefreshPending_) return;
  isRefreshPending_ = true;
  // One redraw per event-loop turn, whatever number of fields one gesture changed; and never
  // inside the signal of the widget that caused the change.
  QTimer::singleShot(0, this, [this] { refresh(); });
}

void MixerView::refresh() {
  isRefreshPending_ = false;
  const Sections dirty = std::exchange(dirty_, Sections());
  if (dirty.test(bannerSection)) refreshBanners();
  if (dirty.test(welcomeSection)) refreshWelcome();
  if (dirty.test(rowSection)) refreshRows();
  if (dirty.test(footerSection)) refreshFooter();
  // The stored flag can change without telling (a binding that isn't observed): every redraw
  // reads it.
  welcomeCard_->setVisible(!(isWelcomeDismissed_.get && isWelcomeDismissed_.get()));
  const bool isRowsAreaHeld = !rowsArea_->updatesEnabled();
  if (isRowsAreaHeld) {
    // Rows lay themselves out when they get their size; do it now, while the rows' area is not
    // yet marked for painting, so that it is painted once, whole, and not again piece by piece.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }
  fitHeight();
  if (isRowsAreaHeld) {
    // Letting the area paint again marks each of its parts for painting, and Qt walks past every
    // row for each part it was asked to paint by itself; a part inside a region already marked
    // whole costs nothing. A stand-in shown over the area marks the region whole first.
    QWidget standIn(this);
    standIn.setGeometry(rowsArea_->geometry());
    standIn.show();
    standIn.hide();
    rowsArea_->setUpdatesEnabled(true);
  }
  focusChain_.clear();
  appendFocusChain(stack_, focusChain_);
}

void MixerView::refreshBanners() {
  if (const auto& version = support_.foundUpdate()) {
    updateBanner_->setVersion(*version);
    updateBanner_->show();
  } else {
    updateBanner_->hide();
  }
  permissionBanner_->setVisible(viewModel_.isPermissionMissing());
}

void MixerView::refreshWelcome() {
  welcomeCard_->setState(support_.sendsCrashReports(), support_.privacyPolicyURL());
}

void MixerView::refreshRows() {
  const auto& apps = viewModel_.apps();
  std::vector<QWidget*> order;
  std::unordered_set<AppID> shownApps;
  std::unordered_set<BrowserTab::ID> shownTabs;
  std::unordered_set<AppID> shownInvitations;
  int changedRows = 0;
  std::size_t leftOutTabs = 0;
  // Counts a row that `update` changed, and past a handful stops the window marking parts for
  // painting and laying out row by row until the redraw ends (see refresh).
  const auto countChange = [this, &changedRows](const SourceRow& row, const auto& update) {
    const SourceRow::State before = row.state();
    update();
    if (row.state() == before || ++changedRows <= kRowsChangedPieceByPiece) return;
    if (rowsArea_->updatesEnabled()) rowsArea_->setUpdatesEnabled(false);
  };

  for (const AudioApp& app : apps) {
    // An identity met again is shown once, where and as it was met first: no widget may take two
    // places in the layout.
    if (!shownApps.insert(app.id).second) continue;
    auto& row = appRows_[app.id];
    if (row == nullptr) {
      row = new AppRow(rowGroup(order.size()));
      const AppID id = app.id;
      connect(row, &SourceRow::levelRequested, this,
              [this, id](double level) { viewModel_.setLevel(level, id); });
      connect(row, &SourceRow::muteRequested, this, [this, id] { viewModel_.toggleMute(id); });
    }
    const Volume appVolume = viewModel_.volume(app.id);
    countChange(*row, [&] { row->setApp(app, appVolume); });
    order.push_back(row);

    if (const auto tabs = viewModel_.tabs().find(app.id); tabs != viewModel_.tabs().end()) {
      for (const BrowserTab& tab : tabs->second) {
        if (shownTabs.size() == kMaximumTabRows) {
          ++leftOutTabs;
          continue;
        }
        if (!shownTabs.insert(tab.id).second) continue;
        auto& tabRow = tabRows_[tab.id];
        if (tabRow == nullptr) {
          tabRow = new TabRow(rowGroup(order.size()));
          const BrowserTab::ID id = tab.id;
          connect(tabRow, &SourceRow::levelRequested, this,
                  [this, id](double level) { viewModel_.setLevel(level, id); });
          connect(tabRow, &SourceRow::muteRequested, this,
                  [this, id] { viewModel_.toggleMute(id); });
        }
        countChange(*tabRow,
                    [&] { tabRow->setTab(tab, viewModel_.volume(tab.id), appVolume.isMuted()); });
        order.push_back(tabRow);
      }
    }

    const auto& page = viewModel_.extensionPage();
    if (page && viewModel_.shouldInviteExtension(app.id)) {
      shownInvitations.insert(app.id);
      auto& invitation = invitations_[app.id];
      if (invitation == nullptr) invitation = new ExtensionInvitation(rowGroup(order.size()));
      invitation->setState(app, *page);
      order.push_back(invitation);
    }
  }

  // Said once when tabs start being left out, not again for every message while they are.
  if (leftOutTabs > 0 && !isLeavingOutTabs_) {
    viewsLogger().error("The window shows the first %u of the %u tabs it was given",
                        shownTabs.size(), shownTabs.size() + leftOutTabs);
  }
  isLeavingOutTabs_ = leftOutTabs > 0;

  // Every row made is placed in the same pass, so rows are only missing from `order` or out of
  // place when the layouts don't hold `order` as it is.
  const std::size_t groupCount = (order.size() + kRowsPerGroup - 1) / kRowsPerGroup;
  if (groupCount > 0) rowGroup(order.size() - 1);
  std::vector<QVBoxLayout*> groupLayouts;
  for (QWidget* group : rowGroups_) groupLayouts.push_back(layoutOf(group));
  const std::vector<QWidget*> groups(rowGroups_.begin(),
                                     rowGroups_.begin() + static_cast<std::ptrdiff_t>(groupCount));
  if (!isArranged(groupLayouts, order, kRowsPerGroup) ||
      !isArranged({rowsLayout_}, groups, std::max<std::size_t>(groupCount, 1))) {
    // The rows' layouts stand still until every row is in place, and the window marks no part
    // for painting until its new height is set (then it repaints whole): otherwise each row
    // shown, moved or taken out would lay out, look through or add a region to all the others
    // again.
    rowsArea_->setUpdatesEnabled(false);
    rowsLayout_->setEnabled(false);
    for (QVBoxLayout* layout : groupLayouts) layout->setEnabled(false);
    arrange(groupLayouts, order, kRowsPerGroup);
    arrange({rowsLayout_}, groups, std::max<std::size_t>(groupCount, 1));
    auto* leaving = new QWidget(this);
    leaving->hide();
    removeRowsExcept(appRows_, shownApps, leaving);
    removeRowsExcept(tabRows_, shownTabs, leaving);
    removeRowsExcept(invitations_, shownInvitations, leaving);
    leaving->deleteLater();
    for (std::size_t group = 0; group < rowGroups_.size(); ++group) {
      rowGroups_[group]->setVisible(group < groupCount);
    }
    for (QWidget* widget : order) widget->show();
    for (std::size_t group = 0; group < groupCount; ++group) {
      groupLayouts[group]->setEnabled(true);
      groupLayouts[group]->activate();
    }
    for (std::size_t group = groupCount; group < groupLayouts.size(); ++group) {
      groupLayouts[group]->setEnabled(true);
    }
    rowsLayout_->setEnabled(true);
    rowsLayout_->activate();
  }

  rowsArea_->setVisible(!apps.empty());
  emptyState_->setVisible(apps.empty());
}

QWidget* MixerView::rowGroup(std::size_t index) {
  const std::size_t group = index / kRowsPerGroup;
  while (rowGroups_.size() <= group) rowGroups_.push_back(makeRowGroup(rowsArea_));
  return rowGroups_[group];
}

void MixerView::refreshFooter() {
  footer_->setState({
      .launchesAtLogin = viewModel_.launchesAtLogin(),
      .version = support_.version(),
      .lastCheck = support_.lastCheck(),
      .sendsCrashReports = support_.sendsCrashReports(),
      .feedbackURL = support_.feedbackURL(),
      .privacyPolicyURL = support_.privacyPolicyURL(),
  });
}

void MixerView::fitHeight() {
  // Layouts settle their sizes lazily; settle them now so the window's height is the content's.
  // Each part's own layout first: a part reports its new size to the stack only once its layout
  // has settled, so rows or lines that left would otherwise keep their room.
  for (QWidget* group : rowGroups_) {
    if (!group->isHidden()) group->layout()->activate();
  }
  for (int index = 0; index < stack_->count(); ++index) {
    if (QWidget* part = stack_->itemAt(index)->widget(); part != nullptr && part->layout()) {
      part->layout()->activate();
    }
  }
  stack_->activate();
  updateGeometry();
  // As a window of its own, it takes the height its content needs at its width, however tall.
  if (isWindow()) resize(kWidth, contentHeight());
}

bool MixerView::focusNextPrevChild(bool next) {
  // Qt's own chain keeps the order in which widgets were made, so rows that came later, and
  // controls made after their neighbours, would be visited out of place; reordering that chain
  // with setTabOrder costs, for every row moved, a walk past the rows before it. Tab and
  // Shift-Tab follow the list made at each redraw instead.
  const auto count = static_cast<std::ptrdiff_t>(focusChain_.size());
  const auto found = std::find(focusChain_.begin(), focusChain_.end(), QApplication::focusWidget());
  std::ptrdiff_t index = found != focusChain_.end() ? found - focusChain_.begin()
                         : next                     ? -1
                                                    : count;
  for (std::ptrdiff_t step = 0; step < count; ++step) {
    index = ((next ? index + 1 : index - 1) + count) % count;
    QWidget* candidate = focusChain_[static_cast<size_t>(index)];
    if ((candidate->focusPolicy() & Qt::TabFocus) != 0 && candidate->isVisible() &&
        candidate->isEnabled()) {
      candidate->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return true;
    }
  }
  return QWidget::focusNextPrevChild(next);
}

int MixerView::contentHeight() const {
  return stack_->hasHeightForWidth() ? stack_->totalHeightForWidth(kWidth)
                                     : stack_->totalSizeHint().height();
}

QSize MixerView::sizeHint() const {
  return QSize(kWidth, contentHeight());
}

void MixerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;
  // Where the keyboard starts the first time: Qt would pick the first control made, the welcome
  // card's opt-in. Later showings keep the control the user left.
  if (focusWidget() == nullptr && welcomeCard_->isVisibleTo(this)) {
    welcomeCard_->firstFocus()->setFocus(Qt::ActiveWindowFocusReason);
  }
  // The login item may have been changed elsewhere since the window was last shown.
  viewModel_.refreshLaunchAtLogin();
}

std::vector<QWidget*> MixerView::shownParts() const {
  std::vector<QWidget*> parts;
  for (int index = 0; index < stack_->count(); ++index) {
    QWidget* widget = stack_->itemAt(index)->widget();
    if (widget == nullptr || widget->isHidden()) continue;
    if (widget != rowsArea_) {
      parts.push_back(widget);
      continue;
    }
    for (int group = 0; group < rowsLayout_->count(); ++group) {
      QLayout* rows = rowsLayout_->itemAt(group)->widget()->layout();
      for (int row = 0; row < rows->count(); ++row) {
        QWidget* rowWidget = rows->itemAt(row)->widget();
        if (rowWidget != nullptr && !rowWidget->isHidden()) parts.push_back(rowWidget);
      }
    }
  }
  return parts;
}

}  // namespace velloran
