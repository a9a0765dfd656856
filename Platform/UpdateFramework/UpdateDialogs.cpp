/*
 * Builds the updater's Qt windows: the update window, the up-to-date and error alerts, and the
 * install progress window. Each is created on the heap with no parent, deletes itself on close and
 * is shown through present, which records it as the current window and widens it to fit its title.
 * Each reply is wrapped so that it fires at most once, whether from a button or from the window's
 * destruction. The progress window is kept in progress_, so that later progress reports reach its
 * bar and label, and its cancel reply is kept in cancel_, so that closeInstallProgress can disarm
 * it before closing. Text from the feed goes into plain-text labels or is HTML-escaped.
 */
#include "Platform/UpdateFramework/UpdateDialogs.hpp"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "Platform/Workspace/QtText.hpp"

namespace velloran {

namespace {

// A label for text that comes from the feed: never read as markup.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // With plain text as the format, tags in the feed's text appear as typed rather than being
  // rendered.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// What a title bar holds besides the title, on each side (a centred title keeps as far from
// either edge): room for three buttons.
constexpr int kTitleBarButtons = 3 * 32;

// Window managers cut a title that doesn't fit the title bar, and the window's own layout knows
// nothing of it: the window is made wide enough for its title in a bold title font a point larger
// than the application's, beside the bar's buttons.
void fitTitle(QWidget* window) {
  QFont font = QApplication::font();
  font.setBold(true);
  // A font set in pixels reports a point size of -1, so only a font set in points is enlarged.
  if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() + 1);
  // For example, a title 120 px wide in this font needs 120 + 2 × 96 = 312 px.
  const int needed =
      QFontMetrics(font).horizontalAdvance(window->windowTitle()) + 2 * kTitleBarButtons;
  auto* grid = qobject_cast<QGridLayout*>(window->layout());
  // Both checks matter: only a message box whose layout is a grid takes this path, and every other
  // window gets a plain minimum width.
  if (qobject_cast<QMessageBox*>(window) != nullptr && grid != nullptr) {
    // A message box fixes its own size when shown, from its layout's least width: the room goes
    // into its text's column, less what its icon's column and its margins already take.
    const int column = grid->columnCount() - 1;
    // First pass: give the text column the full width, then measure the grid's whole least width.
    grid->setColumnMinimumWidth(column, needed);
    // Without invalidating, totalMinimumSize could return the size cached from before the new
    // column minimum.
    grid->invalidate();
    // The excess over `needed` is what the other columns, spacing and margins take. For example, a
    // total of 372 against 312 gives 60, so the column is set to 252 and the box comes to about
    // 312.
    const int others = grid->totalMinimumSize().width() - needed;
    // When the other columns already take more than `needed`, the column gets no minimum at all.
    grid->setColumnMinimumWidth(column, std::max(0, needed - others));
    return;
  }
  // Only ever raises the minimum, so a window that is already wide enough keeps its own size.
  if (window->minimumWidth() < needed) window->setMinimumWidth(needed);
}

template <class T>
T* child(QWidget* window, const char* name) {
  // findChild searches all descendants by object name and yields null when there is no match.
  return window->findChild<T*>(QString::fromLatin1(name));
}

// Calls `reply` the first time only.
template <class... Args>
std::function<void(Args...)> once(std::function<void(Args...)> reply) {
  // Every copy of the returned function shares this one slot, so clearing it through one copy
  // disarms them all.
  auto shared = std::make_shared<std::function<void(Args...)>>(std::move(reply));
  return [shared](Args... args) {
    if (!*shared) return;
    // The slot is cleared before the call, so a reply that closes its window, and so sets off the
    // destroyed handler, finds it empty and is not called twice.
    auto call = std::exchange(*shared, nullptr);
    call(args...);
  };
}

QString upToDateText(const QString& app, const QString& running, NoUpdateFoundReason reason,
                     const std::optional<std::string>& latest) {
  // skippedVersion and unknown fall through to the generic sentence below.
  switch (reason) {
    case NoUpdateFoundReason::onLatestVersion:
      return QStringLiteral("%1 %2 is currently the newest version available.").arg(app, running);
    case NoUpdateFoundReason::onNewerThanLatestVersion:
      return QStringLiteral("%1 %2 is newer than the newest version available (%3).")
          .arg(app, running, qt(latest.value_or("")));
    case NoUpdateFoundReason::systemIsTooOld:
      return QStringLiteral("A newer version of %1 is available, but it needs a newer system.")
          .arg(app);
    case NoUpdateFoundReason::skippedVersion:
    case NoUpdateFoundReason::unknown:
      break;
  }
  return QStringLiteral("No update of %1 is available.").arg(app);
}

QMessageBox* alert(QMessageBox::Icon icon, const QString& objectName, const QString& title,
                   const QString& text, const QString& details, std::function<void()> done) {
  auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok);
  box->setObjectName(objectName);
  box->setTextFormat(Qt::PlainText);
  // Escaped inside a paragraph, so it reads as markup that holds nothing but the text.
  box->setInformativeText(QStringLiteral("<p>%1</p>").arg(details.toHtmlEscaped()));
  box->setWindowModality(Qt::ApplicationModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  auto reply = once(std::move(done));
  // This connection uses the box as its context, so it goes away with the box.
  QObject::connect(box, &QMessageBox::finished, box, [reply](int) { reply(); });
  // This connection has no context object, so it still runs when the box is deleted without having
  // finished; the once wrapper keeps `done` to a single call.
  QObject::connect(box, &QObject::destroyed, [reply] { reply(); });
  return box;
}

}  // namespace

void UpdateDialogs::showUpdateFound(const std::string& appName, const std::string& runningVersion,
                                    const UpdateItem& item, std::function<void(Choice)> reply) {
  auto* window = new QDialog(nullptr);
  window->setObjectName(QStringLiteral("updateWindow"));
  window->setWindowTitle(QStringLiteral("Software Update"));
  window->setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(window);
  auto* heading =
      plainLabel(QStringLiteral("A new version of %1 is available!").arg(qt(appName)), window);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  layout->addWidget(heading);
  layout->addWidget(plainLabel(
      QStringLiteral("%1 %2 is now available—you have %3. Would you like to install it now?")
          .arg(qt(appName), qt(item.displayVersion), qt(runningVersion)),
      window));
  if (item.releaseNotes && !item.releaseNotes->empty()) {
    auto* notes = new QTextBrowser(window);
    notes->setObjectName(QStringLiteral("releaseNotes"));
    // Plain text: notes from the feed load nothing and run nothing.
    notes->setPlainText(qt(*item.releaseNotes));
    notes->setOpenLinks(false);
    layout->addWidget(notes);
  }
  if (item.releaseNotesURL) {
    const QUrl url(qt(*item.releaseNotesURL), QUrl::StrictMode);
    // Only http and https addresses become a link; an invalid address or any other scheme shows
    // none.
    if (url.isValid() && (url.scheme() == u"https" || url.scheme() == u"http")) {
      auto* link = new QLabel(QStringLiteral("<a href=\"%1\">Release notes…</a>")
                                  .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped()),
                              window);
      link->setObjectName(QStringLiteral("releaseNotesLink"));
      link->setTextFormat(Qt::RichText);
      link->setOpenExternalLinks(true);
      layout->addWidget(link);
    }
  }
  auto* buttons = new QHBoxLayout();
  auto* skip = new QPushButton(QStringLiteral("Skip This Version"), window);
  skip->setObjectName(QStringLiteral("skipButton"));
  auto* later = new QPushButton(QStringLiteral("Remind Me Later"), window);
  later->setObjectName(QStringLiteral("remindLaterButton"));
  auto* install = new QPushButton(QStringLiteral("Install Update"), window);
  install->setObjectName(QStringLiteral("installButton"));
  // Makes Return choose to install.
  install->setDefault(true);
  buttons->addWidget(skip);
  buttons->addStretch();
  buttons->addWidget(later);
  buttons->addWidget(install);
  layout->addLayout(buttons);

  // answer is shared by the three buttons and the destroyed handler. A button replies before
  // closing, so the remindLater sent on the later destruction is dropped.
  auto answer = once(std::move(reply));
  const auto choose = [window, answer](Choice choice) {
    answer(choice);
    window->close();
  };
  QObject::connect(install, &QPushButton::clicked, window, [choose] { choose(Choice::install); });
  QObject::connect(later, &QPushButton::clicked, window, [choose] { choose(Choice::remindLater); });
  QObject::connect(skip, &QPushButton::clicked, window, [choose] { choose(Choice::skip); });
  // Closed any other way: ask again another time.
  QObject::connect(window, &QObject::destroyed, [answer] { answer(Choice::remindLater); });
  present(window);
}

void UpdateDialogs::showUpToDate(const std::string& appName, const std::string& runningVersion,
                                 NoUpdateFoundReason reason,
                                 const std::optional<std::string>& latestVersion,
                                 std::function<void()> acknowledged) {
  present(alert(QMessageBox::Information, QStringLiteral("upToDateAlert"),
                QStringLiteral("Software Update"), QStringLiteral("You’re up to date!"),
                upToDateText(qt(appName), qt(runningVersion), reason, latestVersion),
                std::move(acknowledged)));
}

void UpdateDialogs::showError(const std::string& title, const UpdateError& error,
                              std::function<void()> acknowledged) {
  present(alert(QMessageBox::Warning, QStringLiteral("errorAlert"),
                QStringLiteral("Software Update"), qt(title), qt(error.description),
                std::move(acknowledged)));
}

void UpdateDialogs::showInstallProgress(const std::string& appName, const UpdateItem& item,
                                        std::function<void()> cancel) {
  // Only one progress window exists at a time: closing the earlier one first disarms its cancel
  // reply, so replacing it reports no cancel.
  closeInstallProgress();
  auto* window = new QDialog(nullptr);
  window->setObjectName(QStringLiteral("installWindow"));
  window->setWindowTitle(QStringLiteral("Software Update"));
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setMinimumWidth(360);
  auto* layout = new QVBoxLayout(window);
  auto* heading = plainLabel(
      QStringLiteral("Installing %1 %2…").arg(qt(appName), qt(item.displayVersion)), window);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  layout->addWidget(heading);
  auto* bar = new QProgressBar(window);
  bar->setObjectName(QStringLiteral("installProgress"));
  bar->setAccessibleName(QStringLiteral("Download progress"));
  bar->setTextVisible(false);
  // A range of 0 to 0 makes the bar an indicator with no amount, until the first report arrives.
  bar->setRange(0, 0);
  layout->addWidget(bar);
  auto* status = plainLabel(QStringLiteral("Downloading…"), window);
  status->setObjectName(QStringLiteral("installStatus"));
  layout->addWidget(status);
  auto* buttons = new QHBoxLayout();
  auto* cancelButton = new QPushButton(QStringLiteral("Cancel"), window);
  cancelButton->setObjectName(QStringLiteral("cancelButton"));
  buttons->addStretch();
  buttons->addWidget(cancelButton);
  layout->addLayout(buttons);

  // Kept in a member, so that closeInstallProgress can clear it. That is how a close by the
  // installer is told apart from a close by the user.
  cancel_ = std::make_shared<std::function<void()>>(std::move(cancel));
  // Closed any way but by the installer: the user cancels.
  const auto reply = [shared = cancel_] {
    // Cleared before calling, so cancel runs at most once across the button and the destroyed
    // handler.
    if (auto call = std::exchange(*shared, nullptr)) call();
  };
  QObject::connect(cancelButton, &QPushButton::clicked, window, [window, reply] {
    reply();
    window->close();
  });
  QObject::connect(window, &QObject::destroyed, reply);
  // progress_ is a QPointer: it turns null once the window is deleted, so later reports are
  // ignored.
  progress_ = window;
  present(window);
}

void UpdateDialogs::updateInstallProgress(std::uint64_t received, std::uint64_t total) {
  if (!progress_) return;
  auto* bar = child<QProgressBar>(progress_, "installProgress");
  auto* status = child<QLabel>(progress_, "installStatus");
  // This also covers a total of zero, which keeps the division below from dividing by zero. Once
  // the download is complete, the bar returns to an indicator with no amount.
  if (received >= total) {
    bar->setRange(0, 0);
    status->setText(QStringLiteral("Checking and installing the update…"));
    return;
  }
  // Per mille, so that sizes beyond an int's range still fit the bar.
  bar->setRange(0, 1000);
  // received is below total here, so the value stays under 1000. For example, 3,000,000 of
  // 12,000,000 bytes gives 250.
  bar->setValue(static_cast<int>(received * 1000 / total));
  const QLocale locale;
  // SI units: 1,500,000 bytes reads as "1.5 MB".
  status->setText(
      QStringLiteral("Downloading… %1 of %2")
          .arg(
              locale.formattedDataSize(static_cast<qint64>(received), 1, QLocale::DataSizeSIFormat),
              locale.formattedDataSize(static_cast<qint64>(total), 1, QLocale::DataSizeSIFormat)));
}

void UpdateDialogs::closeInstallProgress() {
  // The reply is cleared first, so the window's destroyed handler finds nothing to call and
  // reports no cancel.
  if (cancel_) *cancel_ = nullptr;
  if (progress_) progress_->close();
}

void UpdateDialogs::bringForward() {
  // current_ is the window presented last, and it is null once that window has been deleted.
  if (current_) {
    current_->raise();
    current_->activateWindow();
  }
}

void UpdateDialogs::present(QWidget* window) {
  current_ = window;
  // The title is fitted before showing, because a message box fixes its size when it is shown.
  fitTitle(window);
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace velloran
