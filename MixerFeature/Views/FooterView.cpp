/*
 * Lays out the footer's checkbox and bottom line and keeps them in step with State and Actions.
 * setState copies the state and refreshes the checkbox, the version text, the crash-report mark
 * and the check indicators. setActions rebuilds the version line and the menu only on the first
 * call, or when an updater action appears or disappears. The version content sits either bare in
 * the line or inside a PlainButton, and applyCheckState runs after each move so that the button
 * matches the last check. Clicks on the checkbox and the crash-report item only ask the owner,
 * then show its value again.
 */
#include "MixerFeature/Views/FooterView.hpp"

#include <QAction>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "MixerFeature/Views/Accessibility.hpp"
#include "MixerFeature/Views/AskOnClick.hpp"
#include "MixerFeature/Views/Formatting.hpp"
#include "MixerFeature/Views/MenuButton.hpp"
#include "MixerFeature/Views/PlainButton.hpp"
#include "MixerFeature/Views/ProgressSpinner.hpp"
#include "MixerFeature/Views/Styles.hpp"
#include "MixerFeature/Views/SymbolView.hpp"
#include "MixerFeature/ViewsStrings.hpp"
#include "Platform/Workspace/Application.hpp"
#include "Platform/Workspace/QtText.hpp"

namespace velloran {
namespace {

// The spinner and both marks share this side, so whichever one shows takes the same room beside
// the version text.
constexpr int kIndicatorSide = 12;

}  // namespace

FooterView::FooterView(QWidget* parent)
    : QWidget(parent),
      launchAtLogin_(new QCheckBox(qt(ViewsStrings::footerOpenAtLogin()), this)),
      bottomLine_(new QHBoxLayout()),
      versionContent_(new QWidget(this)),
      versionLabel_(new QLabel(versionContent_)),
      spinner_(new ProgressSpinner(kIndicatorSide, versionContent_)),
      failedMark_(
          new SymbolView(Symbol::exclamationmarkTriangleFill, kIndicatorSide, versionContent_)),
      upToDateMark_(new SymbolView(Symbol::checkmarkCircleFill, kIndicatorSide, versionContent_)),
      more_(new MenuButton(this)),
      menu_(new QMenu(this)),
      quit_(new QPushButton(qt(ViewsStrings::mixerQuit()), this)) {
  launchAtLogin_->setObjectName(QStringLiteral("launchAtLoginCheckBox"));
  versionLabel_->setObjectName(QStringLiteral("versionLabel"));
  spinner_->setObjectName(QStringLiteral("checkingSpinner"));
  failedMark_->setObjectName(QStringLiteral("failedMark"));
  upToDateMark_->setObjectName(QStringLiteral("upToDateMark"));
  more_->setObjectName(QStringLiteral("moreButton"));
  menu_->setObjectName(QStringLiteral("moreMenu"));
  quit_->setObjectName(QStringLiteral("quitButton"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(launchAtLogin_, 0, Qt::AlignLeft);
  layout->addLayout(bottomLine_);

  auto* content = new QHBoxLayout(versionContent_);
  content->setContentsMargins(0, 0, 0, 0);
  content->setSpacing(4);
  const QFont callout = style::font(style::TextStyle::callout);
  versionLabel_->setFont(callout);
  versionLabel_->setTextFormat(Qt::PlainText);
  const QPalette secondary = style::secondaryText(versionLabel_->palette());
  versionLabel_->setPalette(secondary);
  // Inside a button a label would take the button's text colour.
  versionLabel_->setForegroundRole(QPalette::WindowText);
  // The spinner draws in its WindowText colour, which is set to the same secondary colour as the
  // label.
  spinner_->setForegroundRole(QPalette::WindowText);
  spinner_->setPalette(secondary);
  content->addWidget(versionLabel_, 0, Qt::AlignVCenter);
  // All three indicators start hidden; applyCheckState shows at most the one that matches the last
  // check.
  for (QWidget* indicator : {static_cast<QWidget*>(spinner_), static_cast<QWidget*>(failedMark_),
                             static_cast<QWidget*>(upToDateMark_)}) {
    content->addWidget(indicator, 0, Qt::AlignVCenter);
    indicator->hide();
  }
  failedMark_->setSymbolStyle(SymbolStyle::multicolour());
  upToDateMark_->setSymbolStyle(SymbolStyle::monochrome(style::green()));
  setAccessibleImage(failedMark_, qt(ViewsStrings::versionFailed()));
  setAccessibleImage(upToDateMark_, qt(ViewsStrings::versionUpToDate()));
  spinner_->setAccessibleName(qt(ViewsStrings::versionChecking()));

  bottomLine_->addWidget(versionContent_, 0, Qt::AlignVCenter);
  bottomLine_->addStretch(1);
  // The more icon is one line of body text plus 2 pixels square: a 16-pixel line height gives 18.
  const int moreSide = QFontMetrics(style::font(style::TextStyle::body)).height() + 2;
  QIcon moreIcon;
  // Rendered at ratios 1 and 2, so the icon stays sharp on high-density screens.
  for (const qreal ratio : {1.0, 2.0}) {
    moreIcon.addPixmap(
        QPixmap::fromImage(renderSymbol(Symbol::ellipsisCircle, moreSide, ratio,
                                        SymbolStyle::monochrome(style::secondary(palette())))));
  }
  more_->setIcon(moreIcon);
  more_->setIconSize(QSize(moreSide, moreSide));
  more_->setAccessibleName(qt(ViewsStrings::footerMore()));
  more_->setMenu(menu_);
  bottomLine_->addWidget(more_, 0, Qt::AlignVCenter);
  quit_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  bottomLine_->addWidget(quit_, 0, Qt::AlignVCenter);

  // The box shows the login item's state as the owner reads it back.
  askOnClick(
      launchAtLogin_,
      [this](bool checked) {
        // Without an owner action the click still ends in a reset to state_.launchesAtLogin.
        if (actions_.setLaunchesAtLogin) actions_.setLaunchesAtLogin(checked);
      },
      [this] { return state_.launchesAtLogin; });
  connect(quit_, &QPushButton::clicked, this, [] { Application::terminate(); });
}

void FooterView::setActions(Actions actions) {
  // Whether each optional action was present before this call; on the first call there is nothing
  // to compare.
  const bool hadUpdater = hasActions_ && static_cast<bool>(actions_.checkQuietly);
  const bool hadCheckItem = hasActions_ && static_cast<bool>(actions_.checkForUpdates);
  const bool isFirst = !hasActions_;
  actions_ = std::move(actions);
  hasActions_ = true;
  // Rebuilding only when an action's presence flips keeps the version button and the menu items in
  // place when the owner passes fresh callbacks.
  if (isFirst || hadUpdater != static_cast<bool>(actions_.checkQuietly)) rebuildVersionLine();
  if (isFirst || hadCheckItem != static_cast<bool>(actions_.checkForUpdates)) rebuildMenu();
}

void FooterView::setState(const State& state) {
  state_ = state;
  {
    // The blocker keeps setChecked from emitting toggled to any listener.
    const QSignalBlocker blocker(launchAtLogin_);
    launchAtLogin_->setChecked(state.launchesAtLogin);
  }
  versionLabel_->setText(QStringLiteral("Velloran ") + qt(state.version));
  // The item exists only once rebuildMenu has run, which happens on the first setActions.
  if (crashReportsItem_ != nullptr) {
    const QSignalBlocker blocker(crashReportsItem_);
    crashReportsItem_->setChecked(state.sendsCrashReports);
  }
  applyCheckState();
}

void FooterView::rebuildVersionLine() {
  if (versionButton_ != nullptr) {
    // The content goes back to the footer before its button goes.
    versionContent_->setParent(this);
    // As a plain child of the footer, the content takes mouse events again.
    versionContent_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    delete versionButton_;
    versionButton_ = nullptr;
  }
  // Taking the content out of the line first means it is never placed twice; removeWidget does
  // nothing when it is absent.
  bottomLine_->removeWidget(versionContent_);
  if (actions_.checkQuietly) {
    versionButton_ = new PlainButton(versionContent_, this);
    versionButton_->setObjectName(QStringLiteral("versionButton"));
    versionButton_->setFocusPolicy(Qt::StrongFocus);
    connect(versionButton_, &QAbstractButton::clicked, this, [this] {
      if (actions_.checkQuietly) actions_.checkQuietly();
    });
    // Index 0 puts the version first, before the stretch, the more button and Quit.
    bottomLine_->insertWidget(0, versionButton_, 0, Qt::AlignVCenter);
  } else {
    bottomLine_->insertWidget(0, versionContent_, 0, Qt::AlignVCenter);
  }
  // A widget that has been given a new parent stays hidden until it is shown again.
  versionContent_->show();
  // The button has just been made or removed, so its enabled state, tool tip and accessible text
  // are set again from the last check.
  applyCheckState();
}

void FooterView::rebuildMenu() {
  // clear deletes the menu's actions, the crash-report item among them, which is made again below.
  menu_->clear();
  if (actions_.checkForUpdates) {
    menu_->addAction(qt(ViewsStrings::footerCheckForUpdates()), this, [this] {
      if (actions_.checkForUpdates) actions_.checkForUpdates();
    });
  }
  menu_->addAction(qt(ViewsStrings::footerSendFeedback()), this, [this] {
    // Does nothing unless both the action and a feedback address are present.
    if (actions_.openURL && state_.feedbackURL) actions_.openURL(*state_.feedbackURL);
  });
  menu_->addSeparator();
  crashReportsItem_ = menu_->addAction(qt(ViewsStrings::crashReportsToggle()));
  crashReportsItem_->setCheckable(true);
  // Starts from the current state, since setState updates the item only once it exists.
  crashReportsItem_->setChecked(state_.sendsCrashReports);
  // The mark shows the owner's value, not the click.
  askOnClick(
      crashReportsItem_,
      [this](bool) {
        // Asks for the opposite of the owner's value rather than the clicked one, so the request
        // follows what the owner holds even when the mark was stale.
        if (actions_.setSendsCrashReports) actions_.setSendsCrashReports(!state_.sendsCrashReports);
      },
      [this] { return state_.sendsCrashReports; });
  menu_->addAction(qt(ViewsStrings::privacyPolicy()), this, [this] {
    if (actions_.openURL && state_.privacyPolicyURL) actions_.openURL(*state_.privacyPolicyURL);
  });
}

void FooterView::applyCheckState() {
  const auto kind = state_.lastCheck.kind();
  // At most one indicator shows; for none, all three hide.
  spinner_->setVisible(kind == UpdateCheck::Kind::checking);
  failedMark_->setVisible(kind == UpdateCheck::Kind::failed);
  upToDateMark_->setVisible(kind == UpdateCheck::Kind::upToDate);
  // Without a button the line is bare text, with no tool tip or enabled state to set.
  if (versionButton_ == nullptr) return;
  // Disabled while checking, so a second quiet check can't start in the middle of one.
  versionButton_->setEnabled(kind != UpdateCheck::Kind::checking);
  QString help;
  switch (kind) {
    case UpdateCheck::Kind::none:
      help = qt(ViewsStrings::versionCheck());
      break;
    case UpdateCheck::Kind::checking:
      help = qt(ViewsStrings::versionChecking());
      break;
    case UpdateCheck::Kind::failed:
      help = qt(ViewsStrings::versionFailedHelp());
      break;
    case UpdateCheck::Kind::upToDate:
      // Expects lastCheck to carry a date whenever its kind is upToDate.
      help = qt(ViewsStrings::versionUpToDateHelp(dateTimeText(*state_.lastCheck.date())));
      break;
  }
  versionButton_->setToolTip(help);
  // The button is named by the version text and described by the same help its tool tip shows.
  versionButton_->setAccessibleName(versionLabel_->text());
  versionButton_->setAccessibleDescription(help);
}

}  // namespace velloran
