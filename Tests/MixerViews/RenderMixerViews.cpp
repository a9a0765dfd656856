// Draws the mixer window in representative states, in English and in German, and writes each as
// a PNG (at twice the pixel density, and some also at the normal one) into the folder given as the
// first argument.

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QScopeGuard>
#include <QStyle>
#include <QTest>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "MixerFeature/Views/MixerView.hpp"
#include "Tests/MixerViews/ViewParts.hpp"
#include "Tests/MixerViews/ViewsHarness.hpp"

namespace {

using namespace velloran;
using namespace velloran::testsupport;
namespace fs = std::filesystem;

// Identifiers the scenes key their rows by; the first two are also the browsers the harness is
// told carry the extension, in render.
const AppID kChrome("com.google.Chrome");
const AppID kBrave("com.brave.Browser");
const AppID kMusic("com.apple.Music");
const AppID kPodcasts("com.apple.podcasts");
const AppID kZoom("us.zoom.xos");

// An application bundle with an icon of one colour and one letter.
std::string makeBundle(const fs::path& folder, const std::string& name, QColor color) {
  // The bundle folder is named after `name`, so "Chrome" gives Chrome.app inside `folder`.
  const fs::path bundle = folder / (name + ".app");
  fs::create_directories(bundle / "Contents" / "Resources");
  // The plist names the icon file AppIcon, which is saved below as Contents/Resources/AppIcon.png.
  writeFile(bundle / "Contents" / "Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<plist version=\"1.0\"><dict><key>CFBundleIconFile</key><string>AppIcon</string>"
            "</dict></plist>\n");
  // A 128-pixel square, clear, holding a rounded square inset 8 pixels with 26-pixel corners and
  // the first character of `name` in white; an empty name leaves only the square.
  QImage icon(128, 128, QImage::Format_ARGB32_Premultiplied);
  icon.fill(Qt::transparent);
  QPainter painter(&icon);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(8, 8, 112, 112), 26, 26);
  painter.fillPath(path, color);
  painter.setPen(Qt::white);
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(64);
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(QRectF(8, 8, 112, 112), Qt::AlignCenter,
                   QString::fromStdString(name.substr(0, 1)));
  painter.end();
  icon.save(QString::fromStdString((bundle / "Contents" / "Resources" / "AppIcon.png").string()));
  // The path ends in a slash, the form the scenes pass to audioApp as the application's bundle.
  return bundle.string() + "/";
}

// A 32-pixel PNG, encoded in memory, of a filled circle inset 2 pixels, used as a tab's favicon
// bytes.
std::vector<std::uint8_t> faviconBytes(QColor color) {
  QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(color);
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(QRectF(2, 2, 28, 28));
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Fields are filled by position in the scene table in main, in this order: name, setUp,
// welcomeDismissed, then, pixelRatios, isDark.
struct Scene {
  // Becomes the start of each file name, followed by the language.
  std::string name;
  // Feeds the harness before the window is shown.
  std::function<void(ViewsHarness&)> setUp;
  bool welcomeDismissed = true;
  // What happens once the window is on screen.
  std::function<void(ViewsHarness&, MixerView&)> then = {};
  // One PNG per ratio; only ratio 2 gets a file name without a suffix.
  std::vector<int> pixelRatios = {2};
  // Drawn in a dark palette like Adwaita's, whose link colour is too dark to read on it.
  bool isDark = false;
};

// Starts from the style's standard palette and replaces the window, button, base, text, highlight
// and link colours; the link colour set here is lighter than the style's.
QPalette darkPalette() {
  QPalette palette = QApplication::style()->standardPalette();
  const QColor window(0x35, 0x35, 0x35);
  const QColor text(0xee, 0xee, 0xec);
  for (const auto role : {QPalette::Window, QPalette::Button}) palette.setColor(role, window);
  palette.setColor(QPalette::Base, QColor(0x2d, 0x2d, 0x2d));
  for (const auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
    palette.setColor(role, text);
  }
  palette.setColor(QPalette::Highlight, QColor(0x15, 0x53, 0x9e));
  palette.setColor(QPalette::HighlightedText, Qt::white);
  palette.setColor(QPalette::Link, QColor(0x35, 0x84, 0xe4));
  return palette;
}

// Gives `widget` the keyboard focus, as the Tab key would.
void focus(MixerView& view, QWidget* widget) {
  // The view is activated first because a focus change only takes effect in an active window. A
  // timeout is only reported, and the scene is still drawn.
  QApplication::setActiveWindow(&view);
  if (!QTest::qWaitForWindowActive(&view, 2000)) std::fprintf(stderr, "The window is not active\n");
  widget->setFocus(Qt::TabFocusReason);
}

// Draws one scene in one language. It returns false as soon as a file can't be written, leaving
// that scene's remaining ratios unwritten.
bool render(const Scene& scene, const std::string& language, const std::string& locale,
            const fs::path& output) {
  // Held for the whole call, so every text in the window is formatted in this language and locale.
  ViewsLocale viewsLocale(language, locale);
  // Saved before a dark scene replaces it. The guard puts it back on every return, including the
  // failed write, so one dark scene doesn't darken the scenes after it.
  const QPalette lightPalette = QApplication::palette();
  if (scene.isDark) QApplication::setPalette(darkPalette());
  const auto restorePalette = qScopeGuard([&] { QApplication::setPalette(lightPalette); });
  ViewsHarnessOptions options;
  options.extensionBrowsers = {kChrome, kBrave};
  // A fresh harness for each scene and language, so nothing carries over from an earlier render.
  ViewsHarness harness(options);
  scene.setUp(harness);
  harness.settle();
  // Set after setUp and before the view is shown.
  harness.log().welcomeDismissed = scene.welcomeDismissed;
  MixerView& view = harness.view();
  view.show();
  harness.settle();
  // Runs only once the window is shown, which the focus scenes need.
  if (scene.then) {
    scene.then(harness, view);
    harness.settle();
  }
  // A window taller than any screen is drawn as its top and its bottom, one above the other.
  constexpr int kSlice = 700;
  // Example: a view 3000 pixels tall gives an image 1404 tall. It holds rows 0–699 at the top and
  // rows 2300–2999 from y 704. A grey line fills rows 701 and 702, and rows 700 and 703 keep the
  // window colour.
  const bool isSliced = view.height() > 2 * kSlice;
  const QSize shown(view.width(), isSliced ? 2 * kSlice + 4 : view.height());
  for (const int ratio : scene.pixelRatios) {
    // Sized in device pixels. The device pixel ratio lets everything below paint in the view's own
    // coordinates. The window-colour fill stands behind whatever the view leaves unpainted.
    QImage image(shown * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(view.palette().color(QPalette::Window));
    if (isSliced) {
      // Each slice drawn on its own, so that nothing of one spills into the other.
      QPainter painter(&image);
      for (const int top : {0, view.height() - kSlice}) {
        QImage slice(QSize(view.width(), kSlice) * ratio, QImage::Format_ARGB32_Premultiplied);
        slice.setDevicePixelRatio(ratio);
        slice.fill(view.palette().color(QPalette::Window));
        // Draws only the part of the view that starts at `top` into the slice's origin.
        view.render(&slice, QPoint(), QRegion(0, top, view.width(), kSlice));
        painter.drawImage(QPoint(0, top == 0 ? 0 : kSlice + 4), slice);
      }
      painter.fillRect(QRect(0, kSlice + 1, view.width(), 2), Qt::gray);
    } else {
      view.render(&image);
    }
    const std::string suffix = ratio == 2 ? "" : "@" + std::to_string(ratio) + "x";
    const fs::path file = output / (scene.name + "-" + language + suffix + ".png");
    if (!image.save(QString::fromStdString(file.string()))) {
      std::fprintf(stderr, "Can't write %s\n", file.c_str());
      return false;
    }
    // Prints the view's own size, not the size of a sliced image.
    std::printf("%s (%dx%d)\n", file.c_str(), view.width(), view.height());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  prepareViewsProcess();
  QApplication application(argc, argv);
  prepareViewsApplication();
  // Without an argument, files go to mixer-views in the working folder.
  const fs::path output = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "mixer-views";
  fs::create_directories(output);
  // Holds the bundles made below, and lives until main returns, past every render.
  TemporaryFolder folder;
  // Fixes the time zone, so a time the window shows doesn't depend on the machine's zone.
  ScopedEnvironment timeZone("TZ", "UTC");

  const std::string chrome = makeBundle(folder.path(), "Chrome", QColor(0x1a, 0x73, 0xe8));
  const std::string brave = makeBundle(folder.path(), "Brave", QColor(0xfb, 0x54, 0x2b));
  const std::string music = makeBundle(folder.path(), "Music", QColor(0xfa, 0x24, 0x3c));
  const std::string podcasts = makeBundle(folder.path(), "Podcasts", QColor(0x87, 0x2e, 0xc4));
  const auto red = faviconBytes(QColor(0xe6, 0x2e, 0x2e));
  const auto green = faviconBytes(QColor(0x2e, 0xa0, 0x4e));

  // Five applications; the last has no bundle. The first browser has three tabs, the middle one
  // untitled and without a favicon. Levels are set only after the harness has settled and passed
  // the extension wait: two applications and one tab get their own level.
  const auto severalApps = [&](ViewsHarness& harness) {
    harness.apps.send({
        audioApp(kChrome.rawValue(), "Google Chrome", true, chrome),
        audioApp(kBrave.rawValue(), "Brave Browser", true, brave),
        audioApp(kMusic.rawValue(), "Music", true, music),
        audioApp(kPodcasts.rawValue(), "Podcasts", false, podcasts),
        audioApp(kZoom.rawValue(), "zoom.us", true),
    });
    harness.tabs.send(
        {{kChrome,
          {browserTab(kChrome, 11, "Lo-fi beats to relax and study to – YouTube", true, red),
           browserTab(kChrome, 12, "", true),
           browserTab(kChrome, 13, "Radio Paradise – eclectic online radio", true, green)}}});
    harness.settle();
    harness.passExtensionWait();
    harness.mixer().setLevel(0.125, kPodcasts);
    // A tab's own level is addressed by its browser and its tab number.
    harness.mixer().setLevel(0.5, BrowserTab::ID{kChrome, 12});
    harness.mixer().setLevel(0.8, kMusic);
  };

  // A thousand audible tabs of one browser under the welcome card.
  const auto manyTabs = [&](ViewsHarness& harness) {
    harness.apps.send({audioApp(kChrome.rawValue(), "Google Chrome", true, chrome),
                       audioApp(kMusic.rawValue(), "Music", true, music)});
    std::vector<BrowserTab> tabs;
    // Tabs 1 to 1000, even numbers with the red favicon and odd ones with the green.
    for (std::int64_t tab = 1; tab <= 1000; ++tab) {
      tabs.push_back(
          browserTab(kChrome, tab, "Tab " + std::to_string(tab), true, tab % 2 == 0 ? red : green));
    }
    harness.tabs.send({{kChrome, tabs}});
  };

  // "first-run" and the other scenes that pass false show the welcome card. The focus scenes are
  // also written at ratio 1. The dark scenes spell out every field to reach isDark.
  const std::vector<Scene> scenes = {
      {"empty", [](ViewsHarness&) {}},
      {"first-run", [](ViewsHarness&) {}, false},
      {"several-apps", severalApps},
      {"banners",
       [&](ViewsHarness& harness) {
         severalApps(harness);
         // An update found and the permission flag together show both banners.
         harness.foundUpdate.send("1.5.0");
         harness.permission.send(true);
       },
       false},
      {"muted",
       [&](ViewsHarness& harness) {
         severalApps(harness);
         // Mutes two applications and one tab of the first browser.
         harness.mixer().toggleMute(kChrome);
         harness.mixer().toggleMute(kPodcasts);
         harness.mixer().toggleMute(BrowserTab::ID{kChrome, 13});
         harness.lastCheck.send(UpdateCheck::checking());
       }},
      {"up-to-date",
       [&](ViewsHarness& harness) {
         harness.apps.send({audioApp(kMusic.rawValue(), "Music", true, music)});
         harness.lastCheck.send(UpdateCheck::upToDate(788918400));
       }},
      {"rows-left", severalApps, true,
       [&](ViewsHarness& harness, MixerView&) {
         // A browser's tabs close and two applications end: no band is left where they were.
         harness.apps.send({audioApp(kChrome.rawValue(), "Google Chrome", true, chrome),
                            audioApp(kMusic.rawValue(), "Music", true, music)});
         // Only the untitled tab is left open.
         harness.tabs.send({{kChrome, {browserTab(kChrome, 12, "", true)}}});
       }},
      {"focus-app",
       severalApps,
       true,
       [&](ViewsHarness&, MixerView& view) { focus(view, muteButtonOf(appRow(view, kChrome))); },
       {1, 2}},
      {"focus-tab",
       severalApps,
       true,
       [&](ViewsHarness&, MixerView& view) {
         focus(view, muteButtonOf(tabRow(view, {kChrome, 11})));
       },
       {1, 2}},
      {"many-tabs", manyTabs, false},
      {"first-run-dark", [](ViewsHarness&) {}, false, {}, {2}, true},
      {"banners-dark",
       [&](ViewsHarness& harness) {
         severalApps(harness);
         harness.foundUpdate.send("1.5.0");
         harness.permission.send(true);
       },
       false,
       {},
       {2},
       true},
      {"muted-dark",
       [&](ViewsHarness& harness) {
         severalApps(harness);
         harness.mixer().toggleMute(kChrome);
         harness.mixer().toggleMute(kPodcasts);
       },
       true,
       {},
       {2},
       true},
      {"check-failed",
       [&](ViewsHarness& harness) {
         harness.apps.send({audioApp(kMusic.rawValue(), "Music", true, music)});
         harness.lastCheck.send(UpdateCheck::failed());
       }},
  };
  bool ok = true;
  for (const auto& scene : scenes) {
    // render is called before `&& ok`, so a failed write doesn't skip the renders after it.
    ok = render(scene, "en", "en_US", output) && ok;
    ok = render(scene, "de", "de_DE", output) && ok;
  }
  // The exit status is 1 if any file could not be written.
  return ok ? 0 : 1;
}
