/*
 * Tests UpdateDialogs, the Qt windows and alerts shown for update checks, under one offscreen
 * QApplication created by a global gtest environment. Each test opens a window through a show
 * method, finds its widgets by object name, clicks a button or closes it, and then settles
 * deferred deletions. A QPointer can then show whether the window was deleted, and a counter or
 * list shows how often the reply callback ran. The cases cover replies, plain-text handling of
 * feed text, modality, progress text, widths in two locales, and the controller driving the real
 * dialogs against the fixture's feed server.
 */
#include "Platform/UpdateFramework/UpdateDialogs.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>

#include "Tests/UpdateFramework/UpdateFixture.hpp"

namespace velloran {
namespace {

using Choice = UpdateUserInterface::Choice;
using testing::feedOf;
using testing::Release;

// One application for the whole program, on the offscreen platform.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The platform is read when QApplication is constructed, so it has to be set first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv for its whole life, so they are static rather
    // than locals.
    static int argc = 1;
    static char name[] = "UpdateDialogTests";
    static char* argv[] = {name, nullptr};
    application_ = std::make_unique<QApplication>(argc, argv);
  }
  // Ends the application after all tests have run, before static objects are destroyed.
  void TearDown() override { application_.reset(); }

 private:
  std::unique_ptr<QApplication> application_;
};
// gtest takes ownership of the environment; the pointer exists only so registration runs at static
// initialization.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// The window texts show displayVersion "1.3", while the skipped-version default in the last test
// holds version "35".
UpdateItem itemWithNotes(std::string notes, std::optional<std::string> link = std::nullopt) {
  UpdateItem item;
  item.version = "35";
  item.displayVersion = "1.3";
  item.releaseNotes = std::move(notes);
  item.releaseNotesURL = std::move(link);
  return item;
}

template <class T = QWidget>
T* child(QWidget* window, const char* name) {
  // Returns nullptr for a null window, so a test can assert that a widget is absent even after the
  // window is gone; the search is recursive and by object name.
  return window == nullptr ? nullptr : window->findChild<T*>(QString::fromLatin1(name));
}

// Every label's text in the window, joined.
std::string labels(QWidget* window) {
  // Tests search this text with find, so the order of the labels does not matter.
  std::string text;
  for (const auto* label : window->findChildren<QLabel*>()) {
    text += label->text().toStdString() + "\n";
  }
  return text;
}

// Lets deferred deletions run.
void settleQt() {
  // processEvents alone does not deliver DeferredDelete outside an event loop, so deleteLater'd
  // windows would linger and their QPointers stay set.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

TEST(UpdateDialogsTest, TheUpdateWindowRepliesOnceWithTheChosenButton) {
  const std::pair<const char*, Choice> buttons[] = {{"installButton", Choice::install},
                                                    {"remindLaterButton", Choice::remindLater},
                                                    {"skipButton", Choice::skip}};
  for (const auto& [button, expected] : buttons) {
    SCOPED_TRACE(button);
    // A fresh UpdateDialogs for each button, so no reply or window carries over between
    // iterations.
    UpdateDialogs dialogs;
    std::vector<Choice> replies;
    dialogs.showUpdateFound("Velloran", "1.2", itemWithNotes("Quieter fans."),
                            [&](Choice choice) { replies.push_back(choice); });
    QPointer<QWidget> window = dialogs.currentWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    // The update window is not modal, unlike the alerts tested below.
    EXPECT_FALSE(window->isModal());
    // The sentence uses the app name, the item's display version and the current version, not the
    // item's version "35".
    EXPECT_NE(labels(window).find("Velloran 1.3 is now available—you have 1.2."),
              std::string::npos);
    ASSERT_TRUE(child<QTextBrowser>(window, "releaseNotes"));
    EXPECT_EQ(child<QTextBrowser>(window, "releaseNotes")->toPlainText(), "Quieter fans.");
    child<QPushButton>(window, button)->click();
    settleQt();
    // Exactly one element: any second reply after the click would show up here.
    EXPECT_EQ(replies, std::vector<Choice>{expected});
    // A null QPointer means the window was deleted once events were settled.
    EXPECT_FALSE(window);
  }
}

TEST(UpdateDialogsTest, ClosingTheUpdateWindowRemindsLater) {
  UpdateDialogs dialogs;
  std::vector<Choice> replies;
  dialogs.showUpdateFound("Velloran", "1.2", itemWithNotes(""),
                          [&](Choice choice) { replies.push_back(choice); });
  // Empty notes leave out the notes browser entirely.
  EXPECT_FALSE(child(dialogs.currentWindow(), "releaseNotes"));
  dialogs.currentWindow()->close();
  settleQt();
  // Closing without pressing a button still sends exactly one reply, remindLater.
  EXPECT_EQ(replies, std::vector<Choice>{Choice::remindLater});
}

TEST(UpdateDialogsTest, FeedTextIsShownAsTextAndOnlyWebLinksAreLinks) {
  UpdateDialogs dialogs;
  // The notes, the display version and the link all come from the feed, and each carries markup or
  // a script URL.
  auto item =
      itemWithNotes("<img src=\"http://127.0.0.1:1/track.png\"><b>bold</b>", "javascript:alert(1)");
  item.displayVersion = "<b>1.3</b>";
  dialogs.showUpdateFound("Velloran", "1.2", item, [](Choice) {});
  QWidget* window = dialogs.currentWindow();
  // The markup comes back verbatim from toPlainText, so it was set as text and not rendered, and
  // the image is never fetched.
  EXPECT_EQ(child<QTextBrowser>(window, "releaseNotes")->toPlainText().toStdString(),
            "<img src=\"http://127.0.0.1:1/track.png\"><b>bold</b>");
  for (const auto* label : window->findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
  EXPECT_NE(labels(window).find("Velloran <b>1.3</b> is now available"), std::string::npos);
  // A link whose scheme is not a web one gets no link label at all.
  EXPECT_FALSE(child(window, "releaseNotesLink"));
  // Closed before the next window is shown; settling waits for the end of the test.
  window->close();

  dialogs.showUpdateFound("Velloran", "1.2", itemWithNotes("", "https://example.org/n?a=1&b=2"),
                          [](Choice) {});
  const auto* link = child<QLabel>(dialogs.currentWindow(), "releaseNotesLink");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->openExternalLinks());
  // The https link is written as rich text with its href quoted and & escaped as &amp;, so the
  // query survives intact.
  EXPECT_NE(link->text().toStdString().find("\"https://example.org/n?a=1&amp;b=2\""),
            std::string::npos);
  dialogs.currentWindow()->close();
  settleQt();
}

TEST(UpdateDialogsTest, AlertsAreApplicationModalAndAcknowledgedOnce) {
  struct Case {
    const char* name;
    std::function<void(UpdateDialogs&, std::function<void()>)> show;
    const char* objectName;
    std::string text;
  };
  const Case cases[] = {
      {"on the latest",
       [](UpdateDialogs& d, std::function<void()> done) {
         d.showUpToDate("Velloran", "1.2", NoUpdateFoundReason::onLatestVersion, "1.2",
                        std::move(done));
       },
       "upToDateAlert", "Velloran 1.2 is currently the newest version available."},
      {"newer than published",
       [](UpdateDialogs& d, std::function<void()> done) {
         d.showUpToDate("Velloran", "1.2", NoUpdateFoundReason::onNewerThanLatestVersion, "1.0",
                        std::move(done));
       },
       "upToDateAlert", "Velloran 1.2 is newer than the newest version available (1.0)."},
      {"error",
       [](UpdateDialogs& d, std::function<void()> done) {
         d.showError("The update can't be installed",
                     UpdateError::make(UpdateError::codeSignature, "Signed by <someone> else."),
                     std::move(done));
       },
       "errorAlert", "Signed by <someone> else."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateDialogs dialogs;
    int acknowledged = 0;
    c.show(dialogs, [&] { ++acknowledged; });
    // Alerts are found as the active modal widget rather than through currentWindow, so each show
    // call must make the box modal before it returns.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->objectName().toStdString(), c.objectName);
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    // Rendering the informative text as HTML and reading it back as plain text checks that
    // "<someone>" was escaped rather than taken as a tag.
    QTextDocument rendered;
    rendered.setHtml(box->informativeText());
    EXPECT_EQ(rendered.toPlainText().toStdString(), c.text);
    box->button(QMessageBox::Ok)->click();
    settleQt();
    EXPECT_EQ(acknowledged, 1);
    // No modal widget is left behind, so the next case finds only its own box.
    EXPECT_FALSE(QApplication::activeModalWidget());
  }
}

TEST(UpdateDialogsTest, TheInstallWindowShowsProgressAndCancelsOnce) {
  UpdateDialogs dialogs;
  int cancels = 0;
  dialogs.showInstallProgress("Velloran", itemWithNotes(""), [&] { ++cancels; });
  QPointer<QWidget> window = dialogs.currentWindow();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->objectName(), "installWindow");
  EXPECT_FALSE(window->isModal());
  EXPECT_NE(labels(window).find("Installing Velloran 1.3…"), std::string::npos);
  auto* bar = child<QProgressBar>(window, "installProgress");
  auto* status = child<QLabel>(window, "installStatus");
  ASSERT_TRUE(bar && status);
  // Half of the total. The test checks only value*2 == maximum, so the bar's scale may differ from
  // bytes.
  dialogs.updateInstallProgress(750'000, 1'500'000);
  EXPECT_EQ(bar->value() * 2, bar->maximum());
  // Decimal units with one decimal place: 750,000 bytes shows as 750.0 kB and 1,500,000 as 1.5 MB.
  EXPECT_EQ(status->text(), "Downloading… 750.0 kB of 1.5 MB");
  // What assistive technology reads: the bar by its name, at its value.
  auto* accessible = QAccessible::queryAccessibleInterface(bar);
  ASSERT_TRUE(accessible);
  EXPECT_EQ(accessible->text(QAccessible::Name), "Download progress");
  ASSERT_TRUE(accessible->valueInterface());
  EXPECT_EQ(accessible->valueInterface()->currentValue().toInt(), bar->maximum() / 2);
  // Once the received count reaches the total, the status switches from download progress to
  // checking and installing.
  dialogs.updateInstallProgress(1'500'000, 1'500'000);
  EXPECT_EQ(status->text(), "Checking and installing the update…");

  child<QPushButton>(window, "cancelButton")->click();
  settleQt();
  // Cancel replies once and the window is deleted.
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(window);

  // Closed by the installer: no reply.
  dialogs.showInstallProgress("Velloran", itemWithNotes(""), [&] { ++cancels; });
  window = dialogs.currentWindow();
  // Closing from the installer's side deletes the window without calling the cancel callback, so
  // the count stays at 1.
  dialogs.closeInstallProgress();
  settleQt();
  EXPECT_FALSE(window);
  EXPECT_EQ(cancels, 1);
}

// Every window as it is shown: wide enough for its title in the title bar (in a bold title font a
// point larger than the application's, beside three buttons of 24 pixels on each side), and for
// each of its texts and buttons whole, in English and in German.
TEST(UpdateDialogsTest, EveryWindowFitsItsTitleAndItsTexts) {
  struct Case {
    const char* name;
    std::function<void(UpdateDialogs&)> show;
  };
  UpdateItem item = itemWithNotes("Quieter fans.");
  item.displayVersion = "1.3";
  const Case cases[] = {
      {"update",
       [&](UpdateDialogs& d) { d.showUpdateFound("Velloran", "1.2", item, [](Choice) {}); }},
      {"up to date",
       [](UpdateDialogs& d) {
         d.showUpToDate("Velloran", "1.2", NoUpdateFoundReason::onLatestVersion, "1.2", [] {});
       }},
      {"error",
       [](UpdateDialogs& d) {
         d.showError("The update can't be installed",
                     UpdateError::make(UpdateError::codeSignature, "Signed by someone else."),
                     [] {});
       }},
      {"install", [&](UpdateDialogs& d) { d.showInstallProgress("Velloran", item, [] {}); }},
  };
  // Each language is set both as the default QLocale and as LANGUAGE with its first two letters,
  // e.g. "de"; the locale is restored after each pass.
  for (const char* language : {"en_US", "de_DE"}) {
    const QLocale saved;
    QLocale::setDefault(QLocale(QString::fromLatin1(language)));
    qputenv("LANGUAGE", QByteArray(language).left(2));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(language) + " " + c.name);
      UpdateDialogs dialogs;
      c.show(dialogs);
      QPointer<QWidget> window = dialogs.currentWindow();
      ASSERT_TRUE(window);
      // Laid out as shown, without painting it: Qt paints with a pool of threads of its own,
      // which ThreadSanitizer can't see into.
      window->layout()->activate();
      QFont titleFont = QApplication::font();
      titleFont.setBold(true);
      titleFont.setPointSizeF(titleFont.pointSizeF() + 1);
      // The window must be at least this wide plus 2 * 3 * 24 = 144 px for three 24-pixel buttons
      // on each side.
      const int title = QFontMetrics(titleFont).horizontalAdvance(window->windowTitle());
      EXPECT_GE(window->width(), title + 2 * 3 * 24)
          << "\"" << window->windowTitle().toStdString() << "\" in " << window->width() << " px";
      for (const QLabel* label : window->findChildren<QLabel*>()) {
        // Hidden or empty labels take no space, so they are skipped.
        if (!label->isVisible() || label->text().isEmpty()) continue;
        SCOPED_TRACE(label->text().toStdString());
        if (label->wordWrap()) {
          // A wrapped label must have enough height at its current width; an unwrapped one must be
          // as wide as its size hint.
          EXPECT_LE(label->heightForWidth(label->width()), label->height());
        } else {
          EXPECT_LE(label->sizeHint().width(), label->width());
        }
      }
      for (const QPushButton* button : window->findChildren<QPushButton*>()) {
        if (!button->isVisible()) continue;
        EXPECT_LE(button->sizeHint().width(), button->width()) << button->text().toStdString();
      }
      window->close();
      settleQt();
    }
    QLocale::setDefault(saved);
  }
  // Cleared only after both languages have run, so it does not leak into later tests.
  qunsetenv("LANGUAGE");
}

// The framework with its real windows: the modal alert is reported around its showing.
class UpdateDialogsControllerTest : public testing::UpdateTest {};

TEST_F(UpdateDialogsControllerTest, UserInitiatedChecksAnsweredInTheRealWindows) {
  // The feed's only release is 1.2, version 34, so this check finds no update and answers with the
  // up-to-date alert.
  server.serve("/feed.xml", feedOf({Release{"34", "1.2"}}));
  auto host = this->host();
  auto dialogs = std::make_shared<UpdateDialogs>();
  host.userInterface = dialogs;
  StandardUpdaterController controller(false, delegates, delegates, host);
  controller.checkForUpdates();
  ASSERT_TRUE(settle([] { return QApplication::activeModalWidget() != nullptr; }));
  // modalAlertWillShow is already recorded while the alert is up; modalAlertDidShow comes only
  // after it is dismissed and the loop drains.
  EXPECT_EQ(delegates.take(),
            (std::vector<std::string>{"foundNoUpdate 1", "finished 0 1001", "modalAlertWillShow"}));
  qobject_cast<QMessageBox*>(QApplication::activeModalWidget())->button(QMessageBox::Ok)->click();
  settleQt();
  loop->drain();
  EXPECT_EQ(delegates.take(), (std::vector<std::string>{"modalAlertDidShow", "sessionWillFinish"}));

  // Now the feed publishes a newer release, so the second check opens the update window.
  server.serve("/feed.xml", feedOf({Release{"35", "1.3"}}));
  controller.checkForUpdates();
  ASSERT_TRUE(settle([&] {
    return dialogs->currentWindow() != nullptr &&
           dialogs->currentWindow()->objectName() == "updateWindow";
  }));
  child<QPushButton>(dialogs->currentWindow(), "skipButton")->click();
  settleQt();
  loop->drain();
  // Skipping stores the item's version "35", not its display version, and ends the session.
  EXPECT_EQ(defaults->stringForKey(StandardUpdaterController::skippedVersionKey), "35");
  EXPECT_FALSE(controller.sessionInProgress());
}

}  // namespace
}  // namespace velloran
