#include "Platform/Workspace/Workspace.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QImage>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/LogCapture.hpp"
#include "Platform/Workspace/Application.hpp"
#include "Platform/Workspace/DesktopTools.hpp"
#include "Tests/Support/LogMessages.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

// Takes the URLs of one scheme in the desktop's place.
class Handler : public QObject {
  Q_OBJECT

 public:
  // Each URL that Qt routes here, in arrival order.
  std::vector<std::string> opened;
  // Q_INVOKABLE lets QDesktopServices::setUrlHandler call this slot by the name "open".
  Q_INVOKABLE void open(const QUrl& url) { opened.push_back(url.toString().toStdString()); }
};

using testsupport::TemporaryFolder;
using testsupport::writeFile;

// Wraps raw key/value XML in a plist dictionary; empty entries give an empty dictionary, as for
// the "Plain" bundle.
std::string infoPlist(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
         "</dict></plist>\n";
}

// Waits, with a bound, for a file that a detached program writes.
bool waitForFile(const fs::path& file) {
  // The bound turns a program that never starts into a failed assertion instead of a hang; the
  // file is polled every 10 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class WorkspaceTest : public ::testing::Test {
 protected:
  // Only Info.plist is written; callers add any resources themselves.
  fs::path makeBundle(const std::string& name, const std::string& entries) {
    const fs::path bundle = folder_.path() / (name + ".app");
    writeFile(bundle / "Contents" / "Info.plist", infoPlist(entries));
    return bundle;
  }

  TemporaryFolder folder_;
};

TEST_F(WorkspaceTest, ABundlesOwnIconOtherwiseTheGenericOne) {
  const fs::path withIcon =
      makeBundle("Red", "<key>CFBundleIconFile</key><string>AppIcon</string>");
  fs::create_directories(withIcon / "Contents/Resources");
  QImage red(32, 32, QImage::Format_ARGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(
      red.save(QString::fromStdString((withIcon / "Contents/Resources/AppIcon.png").string())));
  const fs::path named =
      makeBundle("Named", "<key>CFBundleIconFile</key><string>Icon.png</string>");
  fs::create_directories(named / "Contents/Resources");
  ASSERT_TRUE(red.save(QString::fromStdString((named / "Contents/Resources/Icon.png").string())));
  const fs::path broken =
      makeBundle("Broken", "<key>CFBundleIconFile</key><string>AppIcon</string>");
  writeFile(broken / "Contents/Resources/AppIcon.png", "not an image");
  // Climbs out of its own Resources folder to Red's real icon, so a red result here would mean the
  // escape was followed.
  const fs::path escaping = makeBundle("Escaping",
                                       "<key>CFBundleIconFile</key><string>../../../Red.app/"
                                       "Contents/Resources/AppIcon.png</string>");
  const fs::path plain = makeBundle("Plain", "");

  struct Case {
    std::string name;
    std::string path;
    bool ownIcon;
  };
  const std::vector<Case> cases = {
      {"icon without extension", withIcon.string(), true},
      {"icon with extension", named.string(), true},
      {"unreadable icon", broken.string(), false},
      {"icon outside the resources", escaping.string(), false},
      {"no icon named", plain.string(), false},
      {"no such path", (folder_.path() / "Gone.app").string(), false},
      {"a plain file", (broken / "Contents/Info.plist").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must give a non-null image; the fallback is compared by cacheKey, so it must be
    // the very same generic image, not merely a similar one.
    const QImage icon = Workspace::shared().icon(c.path);
    ASSERT_FALSE(icon.isNull());
    if (c.ownIcon) {
      // (16, 16) is the centre of the 32 by 32 red icon.
      EXPECT_EQ(icon.pixelColor(16, 16), QColor(Qt::red));
    } else {
      EXPECT_EQ(icon.cacheKey(), Workspace::genericApplicationIcon().cacheKey());
    }
  }
  EXPECT_FALSE(Workspace::genericApplicationIcon().isNull());
}

TEST_F(WorkspaceTest, AnSvgIconThatRefersOutsideItselfGivesTheGenericOne) {
  QImage red(32, 32, QImage::Format_ARGB32);
  red.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(red.save(&buffer, "PNG"));
  // The PNG lives entirely inside the URL, so drawing it reads no file.
  const std::string dataURL = "data:image/png;base64," + png.toBase64().toStdString();
  const auto svg = [](const std::string& content) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" "
           "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"32\" height=\"32\">" +
           content + "</svg>";
  };
  const auto image = [](const std::string& attribute, const std::string& target) {
    return "<image " + attribute + "=\"" + target + "\" width=\"32\" height=\"32\"/>";
  };
  const std::string square = "<rect width=\"32\" height=\"32\" fill=\"red\"/>";
  // An SVG data URL whose inner image points at red.png, so a file reference hidden one document
  // deep must be refused too.
  const std::string nestedSvg =
      "data:image/svg+xml;base64," +
      QByteArray::fromStdString(svg(image("xlink:href", "red.png"))).toBase64().toStdString();

  struct Case {
    std::string name;
    std::string file;
    std::string content;
    bool ownIcon;
  };
  const std::vector<Case> cases = {
      {"drawn in itself", "AppIcon.svg", svg(square), true},
      {"a part of itself used again", "AppIcon.svg",
       svg("<defs><rect id=\"r\" width=\"32\" height=\"32\" fill=\"red\"/></defs>"
           "<use xlink:href=\"#r\"/>"),
       true},
      {"a PNG image in a data URL", "AppIcon.svg", svg(image("xlink:href", dataURL)), true},
      {"a file beside it", "AppIcon.svg", svg(image("xlink:href", "red.png")), false},
      {"a file by its path, without a prefix", "AppIcon.svg",
       svg(image("href", (folder_.path() / "red.png").string())), false},
      {"a file under any prefix", "AppIcon.svg",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:l=\"http://www.w3.org/1999/xlink\">" +
           image("l:href", "red.png") + "</svg>",
       false},
      {"an image named like a part", "AppIcon.svg", svg(image("xlink:href", "#red.png")), false},
      {"an SVG document in a data URL", "AppIcon.svg", svg(image("xlink:href", nestedSvg)), false},
      {"a file, under another extension", "AppIcon.png", svg(image("xlink:href", "red.png")),
       false},
      {"not well-formed", "AppIcon.svg", svg(square) + "<", false},
  };
  const QString redPath = QString::fromStdString((folder_.path() / "red.png").string());
  // Needed by the case that names red.png by its absolute path in the test folder.
  ASSERT_TRUE(red.save(redPath));
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.name);
    const fs::path bundle =
        makeBundle("Icon" + std::to_string(index),
                   "<key>CFBundleIconFile</key><string>" + c.file + "</string>");
    writeFile(bundle / "Contents/Resources" / c.file, c.content);
    // What the references name, beside the icon.
    for (const char* name : {"red.png", "#red.png"}) {
      ASSERT_TRUE(
          red.save(QString::fromStdString((bundle / "Contents/Resources" / name).string()), "PNG"));
    }
    const QImage icon = Workspace::shared().icon(bundle.string());
    ASSERT_FALSE(icon.isNull());
    if (c.ownIcon) {
      EXPECT_EQ(icon.pixelColor(16, 16), QColor(Qt::red));
    } else {
      EXPECT_EQ(icon.cacheKey(), Workspace::genericApplicationIcon().cacheKey());
    }
  }
}

TEST_F(WorkspaceTest, OpensURLsWithTheGivenApplicationDetached) {
  const fs::path bundle =
      makeBundle("Browser", "<key>CFBundleExecutable</key><string>browser</string>");
  const fs::path record = folder_.path() / "arguments";
  const fs::path executable = bundle / "Contents/MacOS/browser";
  // Prints each argument in brackets on its own line into a .part file, then renames it, so
  // waitForFile only sees the complete record.
  writeFile(executable, "#!/bin/sh\nprintf '[%s]\\n' \"$@\" > \"" + record.string() +
                            ".part\"\nmv \"" + record.string() + ".part\" \"" + record.string() +
                            "\"\n");
  // owner_all includes the execute bit the script needs.
  fs::permissions(executable, fs::perms::owner_all);
  // The space, semicolon and $( ) would be split or run by a shell; getting them back verbatim
  // shows the program was started without one.
  const std::vector<URL> urls = {*URL::parse("https://store.example/a b?x=1;$(reboot)"),
                                 *URL::parse("mailto:someone@example.com")};
  Workspace::shared().open(urls, URL::fileURL(bundle.string(), true));
  ASSERT_TRUE(waitForFile(record)) << "the application's program did not start";
  // Each URL is one argument, passed as it stands and never interpreted.
  EXPECT_EQ(testsupport::readFile(record),
            "[https://store.example/a b?x=1;$(reboot)]\n[mailto:someone@example.com]\n");

  // A bundle without a program, or none at all, opens nothing and reports nothing.
  Workspace::shared().open(urls, URL::fileURL(makeBundle("Empty", "").string(), true));
  // Neither call is followed by a check; they are only required to return.
  Workspace::shared().open(urls, URL::fileURL((folder_.path() / "Gone.app").string(), true));
}

TEST_F(WorkspaceTest, OpensAURLWithTheDesktopsHandlerForItsScheme) {
  // Qt routes a scheme with a handler of its own there instead of to the desktop.
  Handler handler;
  // Workspace::open returning true with the handler holding the URL shows that the open went
  // through QDesktopServices.
  QDesktopServices::setUrlHandler(QStringLiteral("x-velloran-test"), &handler, "open");
  EXPECT_TRUE(Workspace::shared().open(*URL::parse("x-velloran-test:pane?section=1")));
  // Unset before the checks, so the handler cannot outlive this test even when an expectation
  // fails.
  QDesktopServices::unsetUrlHandler(QStringLiteral("x-velloran-test"));
  EXPECT_EQ(handler.opened, (std::vector<std::string>{"x-velloran-test:pane?section=1"}));
}

TEST_F(WorkspaceTest, EachDesktopHasItsSoundSettings) {
  using desktoptools::Command;
  const fs::path tools = folder_.path() / "bin";
  // Stubs for every tool the mapping can name, so a desktop resolves to a path inside tools; each
  // stub exits with 1.
  for (const char* program : {"gnome-control-center", "systemsettings5", "pavucontrol",
                              "mate-volume-control", "cinnamon-settings", "pavucontrol-qt"}) {
    writeFile(tools / program, "#!/bin/sh\nexit 1\n");
    fs::permissions(tools / program, fs::perms::owner_all);
  }
  const auto tool = [&](const char* program) { return tools / program; };
  struct Case {
    std::string desktops;
    std::optional<Command> expected;
  };
  // "ubuntu:GNOME" is a colon-separated list and maps to the GNOME tool; an unknown or empty
  // desktop gives no command.
  const std::vector<Case> cases{
      {"ubuntu:GNOME", Command{tool("gnome-control-center"), {"sound"}}},
      {"KDE", Command{tool("systemsettings5"), {"kcm_pulseaudio"}}},
      {"XFCE", Command{tool("pavucontrol"), {}}},
      {"MATE", Command{tool("mate-volume-control"), {}}},
      {"X-Cinnamon", Command{tool("cinnamon-settings"), {"sound"}}},
      {"LXQt", Command{tool("pavucontrol-qt"), {}}},
      {"Unknown", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktoptools::soundSettings(c.desktops, tools.string()), c.expected) << c.desktops;
  }
}

TEST_F(WorkspaceTest, TheSystemSettingsAddressStartsTheDesktopsSoundSettingsWithoutAShell) {
  const fs::path tools = folder_.path() / "bin";
  const fs::path record = folder_.path() / "arguments";
  writeFile(tools / "gnome-control-center",
            "#!/bin/sh\nprintf '[%s]\\n' \"$@\" > \"" + record.string() + ".part\"\nmv \"" +
                record.string() + ".part\" \"" + record.string() + "\"\n");
  fs::permissions(tools / "gnome-control-center", fs::perms::owner_all);
  // Putting tools first on PATH finds the recording stub ahead of any real program.
  testsupport::ScopedEnvironment path("PATH", tools.string() + ":/usr/bin:/bin");
  testsupport::ScopedEnvironment desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  // The desktop's URL handlers, should the address reach them.
  Handler handler;
  // Catches the address if open falls through to Qt's URL handlers; it must stay empty.
  QDesktopServices::setUrlHandler(QStringLiteral("x-apple.systempreferences"), &handler, "open");
  const URL address =
      *URL::parse("x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture");
  LogCapture capture;

  EXPECT_TRUE(Workspace::shared().open(address));
  ASSERT_TRUE(waitForFile(record)) << "the sound settings did not start";
  // A single argument, "sound", as in the GNOME mapping.
  EXPECT_EQ(testsupport::readFile(record), "[sound]\n");
  EXPECT_EQ(testsupport::messages(capture.records()), std::vector<std::string>{});

  // A desktop without sound settings: nothing starts, and one line says what could not be opened.
  testsupport::ScopedEnvironment unknown("XDG_CURRENT_DESKTOP", "Unknown");
  EXPECT_FALSE(Workspace::shared().open(address));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(testsupport::messages(records));
  // The one log line must contain the full address that could not be opened.
  EXPECT_NE(records[0].message.find(address.absoluteString()), std::string::npos)
      << records[0].message;
  QDesktopServices::unsetUrlHandler(QStringLiteral("x-apple.systempreferences"));
  EXPECT_TRUE(handler.opened.empty());
}

TEST_F(WorkspaceTest, TerminateEndsTheMainEventLoop) {
  // The zero-delay timer fires once exec is running; the 5000 ms timer exits with 99 if terminate
  // does not end the loop, so a failure shows as 99 rather than a hang.
  QTimer::singleShot(0, [] { Application::terminate(); });
  QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });
  EXPECT_EQ(QGuiApplication::exec(), 0);
}

}  // namespace
}  // namespace velloran

#include "WorkspaceTests.moc"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Made before any test, since the image, desktop-services and event-loop tests all need a
  // running application object.
  QGuiApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
