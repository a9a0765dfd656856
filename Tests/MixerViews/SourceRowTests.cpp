/*
 * GoogleTest checks of the mixer's rows (SourceRow and its TabRow and AppRow forms) and of the
 * parts they show. The checks cover per-cent text in the locale, names and tool tips, what
 * assistive tools read and set, and how the slider only asks for levels. They also cover which
 * favicon bytes decode, the size and count the shared image caches keep, the muted badge, the
 * focus ring, and the playing mark's animation. Helpers at the top build PNG bytes, read back the
 * tool tip Qt shows, and give the pixel size an image is drawn at. The caches are shared between
 * tests, so every test that counts entries empties them first. The fixture holds an English, US
 * locale for each test.
 */
#include "MixerFeature/Views/SourceRow.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>
#include <QVBoxLayout>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "MixerFeature/Views/Accessibility.hpp"
#include "MixerFeature/Views/AnimationClock.hpp"
#include "MixerFeature/Views/AppRow.hpp"
#include "MixerFeature/Views/ElidedLabel.hpp"
#include "MixerFeature/Views/Formatting.hpp"
#include "MixerFeature/Views/ImageCaches.hpp"
#include "MixerFeature/Views/MuteButton.hpp"
#include "MixerFeature/Views/PlayingMark.hpp"
#include "MixerFeature/Views/Styles.hpp"
#include "MixerFeature/Views/Symbol.hpp"
#include "MixerFeature/Views/TabRow.hpp"
#include "Tests/MixerViews/ViewParts.hpp"
#include "Tests/MixerViews/ViewsHarness.hpp"

namespace velloran {
namespace {

using testsupport::browserTab;
using testsupport::muteButtonOf;
using testsupport::part;
using testsupport::sliderOf;
using testsupport::ViewsLocale;

const AppID kBrowser("com.example.browser");
// German puts a no-break space between the number and the per cent sign.
const std::string kNoBreakSpace = "\u00a0";

std::string text(const QString& string) {
  return string.toStdString();
}

// Distinct colours give distinct bytes, which the cache tests rely on for separate entries.
std::vector<std::uint8_t> pngBytes(QColor color, QSize size = QSize(8, 8)) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The text that the tool tip `widget` shows on hover reads as, as Qt shows it. Zero-width spaces
// only let a long word wrap: they show nothing.
std::string shownToolTip(QWidget* widget) {
  // A synthetic hover at (1, 1) makes the widget show its tool tip at once. Qt's tool tip window
  // is a QLabel named qtooltip_label.
  QHelpEvent event(QEvent::ToolTip, QPoint(1, 1), widget->mapToGlobal(QPoint(1, 1)));
  QApplication::sendEvent(widget, &event);
  std::string shown = "(no tool tip)";
  for (QWidget* window : QApplication::topLevelWidgets()) {
    auto* tip = qobject_cast<QLabel*>(window);
    if (tip == nullptr || tip->objectName() != "qtooltip_label" || !tip->isVisible()) continue;
    QString text = tip->text();
    // Rich text is reduced to what it shows, the way Qt decides it for AutoText. Markup left in a
    // tip would then vanish here and fail a verbatim comparison.
    if (tip->textFormat() == Qt::RichText ||
        (tip->textFormat() == Qt::AutoText && Qt::mightBeRichText(text))) {
      QTextDocument document;
      document.setHtml(text);
      text = document.toPlainText();
    }
    // If more than one tip is visible, the last one found wins.
    shown = text.remove(QChar(0x200B)).toStdString();
  }
  // Hidden, so the next call starts with no tip on screen.
  QToolTip::hideText();
  return shown;
}

// The pixels per side an image drawn `side` pixels square needs on the densest screen.
int drawnPixels(int side) {
  // Example: 16 at a ratio of 2 gives 32; at 1.5 it gives 24.
  return static_cast<int>(std::ceil(side * qApp->devicePixelRatio()));
}

// Halves go to the even neighbour: 12.5 becomes 12, 37.5 becomes 38 and 62.5 becomes 62.
TEST(PercentTextTest, WholePercentInTheLocaleRoundedHalfToEven) {
  struct Case {
    const char* locale;
    double level;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"en_US", 0.125, "12%"},
      {"en_US", 0.5, "50%"},
      {"en_US", 1.0, "100%"},
      {"en_US", 0.0, "0%"},
      {"en_US", 0.375, "38%"},
      {"en_US", 0.625, "62%"},
      {"de_DE", 0.125, "12" + kNoBreakSpace + "%"},
      {"de_DE", 0.5, "50" + kNoBreakSpace + "%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.level));
    // The language stays "en" and only the locale changes, so the number format follows the
    // locale.
    ViewsLocale locale("en", c.locale);
    EXPECT_EQ(percentText(c.level), c.expected);
  }
}

TEST(PercentTextTest, FollowsALocaleChange) {
  {
    ViewsLocale locale("en", "en_US");
    EXPECT_EQ(percentText(0.5), "50%");
  }
  ViewsLocale locale("de", "de_DE");
  EXPECT_EQ(percentText(0.5), "50" + kNoBreakSpace + "%");
}

class SourceRowTest : public ::testing::Test {
 protected:
  ViewsLocale locale_{"en", "en_US"};
};

// Names are drawn into a cached image on the window's colour: a change of theme or font draws
// them again, or a light theme's background would stay behind a dark theme's rows.
TEST_F(SourceRowTest, ANameFollowsAChangeOfTheWindowsColourAndFont) {
  ElidedLabel label;
  label.setText("Podcasts");
  // 160 pixels wide, so the last column lies past the end of "Podcasts".
  label.resize(160, 24);
  // The label's last pixel column, past the end of the text.
  const auto colourBesideTheText = [&] {
    const QImage image = label.grab().toImage();
    return image.pixelColor(image.width() - 1, image.height() / 2);
  };
  EXPECT_EQ(colourBesideTheText(), label.palette().color(QPalette::Window));

  QPalette dark = label.palette();
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  label.setPalette(dark);
  EXPECT_EQ(colourBesideTheText(), QColor(30, 30, 30));

  // A larger font reaches further: what the image holds is drawn anew.
  const QImage before = label.grab().toImage();
  QFont larger = label.font();
  larger.setPointSizeF(larger.pointSizeF() * 2);
  label.setFont(larger);
  EXPECT_NE(label.grab().toImage(), before);
}

// Only a muted browser halves the row's opacity; the row's own mute changes the icon and the texts
// but keeps full opacity. Example: "muted under a muted browser" at 0.25 reads "Muted, 25%" at
// opacity 0.5.
TEST_F(SourceRowTest, MutedSilencedAndPlainLooks) {
  struct Case {
    std::string name;
    Volume volume;
    bool isSilencedAbove;
    bool iconMuted;
    std::string muteText;
    std::string sliderValue;
    double opacity;
  };
  const std::vector<Case> cases = {
      {"plain", Volume(0.4, false), false, false, "Mute Music", "40%", 1.0},
      {"muted keeps its level", Volume(0.4, true), false, true, "Unmute Music", "Muted, 40%", 1.0},
      {"silenced by its browser", Volume(1.0, false), true, false, "Mute Music", "Muted, 100%",
       0.5},
      {"muted under a muted browser", Volume(0.25, true), true, true, "Unmute Music", "Muted, 25%",
       0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceRow row(28, 0);
    // The fields are the name, whether the playing mark shows, the volume, and whether something
    // above (the browser) silences the row.
    row.setState({"Music", false, c.volume, c.isSilencedAbove});
    const bool looksSilenced = c.volume.isMuted() || c.isSilencedAbove;
    EXPECT_EQ(muteButtonOf(row)->isMuted(), c.iconMuted);
    EXPECT_EQ(shownToolTip(muteButtonOf(row)), c.muteText);
    EXPECT_EQ(text(muteButtonOf(row)->accessibleName()), c.muteText);
    EXPECT_EQ(text(sliderOf(row)->accessibleName()), "Music");
    EXPECT_EQ(testsupport::accessibleValue(sliderOf(row)), c.sliderValue);
    // Still a slider to assistive tools, whose value they read and set as the per cent the row
    // shows, in whole steps; a muted or silenced one says so in its description, which Linux's
    // accessibility bus carries where it carries no value text.
    QAccessibleInterface* slider = QAccessible::queryAccessibleInterface(sliderOf(row));
    EXPECT_EQ(slider->role(), QAccessible::Slider);
    ASSERT_NE(slider->valueInterface(), nullptr);
    EXPECT_EQ(slider->valueInterface()->currentValue().toInt(),
              static_cast<int>(c.volume.level() * 100));
    EXPECT_EQ(slider->valueInterface()->minimumValue().toInt(), 0);
    EXPECT_EQ(slider->valueInterface()->maximumValue().toInt(), 100);
    EXPECT_EQ(slider->valueInterface()->minimumStepSize().toInt(), 1);
    EXPECT_EQ(text(slider->text(QAccessible::Description)), looksSilenced ? c.sliderValue : "");
    // The slider itself counts in tenths of a per cent: 0.4 sits at 400.
    EXPECT_EQ(sliderOf(row)->value(), static_cast<int>(c.volume.level() * 1000));
    EXPECT_EQ(text(row.percentText()), percentText(c.volume.level()));
    EXPECT_DOUBLE_EQ(row.rowOpacity(), c.opacity);
    // Muted or silenced rows tint the slider differently from plain ones.
    EXPECT_EQ(sliderOf(row)->palette().color(QPalette::Highlight) ==
                  row.palette().color(QPalette::Highlight),
              !looksSilenced);
  }
}

TEST_F(SourceRowTest, AssistiveToolsSetTheLevelInWholePerCent) {
  SourceRow row(28, 0);
  row.setState({"Music", false, Volume(0.4, false), false});
  std::vector<double> asked;
  QObject::connect(&row, &SourceRow::levelRequested, [&](double level) { asked.push_back(level); });
  QAccessibleValueInterface* value =
      QAccessible::queryAccessibleInterface(sliderOf(row))->valueInterface();
  // 37 asks for 0.37; 250 and -3 are clamped to 1.0 and 0.0. NaN and a non-numeric value ask for
  // nothing, so exactly three requests arrive.
  value->setCurrentValue(37);
  value->setCurrentValue(250);
  value->setCurrentValue(-3);
  value->setCurrentValue(std::numeric_limits<double>::quiet_NaN());
  value->setCurrentValue(QStringLiteral("loud"));
  EXPECT_EQ(asked, (std::vector<double>{0.37, 1.0, 0.0}));
}

// The tool tip window Qt shows now, or null.
QLabel* shownToolTipLabel() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    auto* tip = qobject_cast<QLabel*>(window);
    if (tip != nullptr && tip->objectName() == "qtooltip_label" && tip->isVisible()) return tip;
  }
  return nullptr;
}

// A long title: its tool tip wraps into lines about eighty characters wide, at its spaces or,
// in a long run without one, anywhere; assistive tools read it, as every name and description,
// as plain text, without the tool tip's markup.
TEST_F(SourceRowTest, ALongTitlesToolTipWrapsAndReadsAsPlainText) {
  std::string words;
  while (words.size() < 3000) words += "Fourier <series> & sums ";
  const std::string run(3000, 'x');
  // The third title is short and has a double space and markup, so only the accessible texts are
  // checked for it.
  for (const std::string& title : {words, run, std::string("a  <b>b</b>&nbsp;c")}) {
    SCOPED_TRACE(title.substr(0, 40));
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* tab = new TabRow();
    layout->addWidget(tab);
    tab->setTab(browserTab(kBrowser, 1, title, true), Volume(), false);
    // Shown, so the help events bring up a visible tip.
    window.show();
    for (QWidget* widget : {static_cast<QWidget*>(part<ElidedLabel>(tab, "nameLabel")),
                            static_cast<QWidget*>(muteButtonOf(tab))}) {
      QHelpEvent event(QEvent::ToolTip, QPoint(1, 1), widget->mapToGlobal(QPoint(1, 1)));
      QApplication::sendEvent(widget, &event);
      QLabel* tip = shownToolTipLabel();
      ASSERT_NE(tip, nullptr);
      const QFontMetrics metrics(tip->font());
      // About 80 characters per line leaves 3000 characters in more than 30 lines. The checks
      // allow up to 100 average character widths and require more than 10 lines.
      if (title.size() > 100) {
        EXPECT_LE(tip->width(), metrics.averageCharWidth() * 100) << "wrapped";
        EXPECT_GT(tip->height(), metrics.lineSpacing() * 10) << "in many lines";
      }
      QToolTip::hideText();
    }
    QAccessibleInterface* mute = QAccessible::queryAccessibleInterface(muteButtonOf(tab));
    EXPECT_EQ(text(mute->text(QAccessible::Name)), "Mute " + title);
    EXPECT_EQ(text(mute->text(QAccessible::Description)), "Mute " + title);
  }
}

TEST_F(SourceRowTest, TabTitlesAndTheBrowsersMute) {
  struct Case {
    std::string title;
    std::string shown;
  };
  // An empty title becomes "Untitled Tab", but a lone space is kept as it is.
  for (const auto& c : std::vector<Case>{{"", "Untitled Tab"}, {" ", " "}, {"News", "News"}}) {
    SCOPED_TRACE("title '" + c.title + "'");
    TabRow row;
    // The last argument mutes the browser above the tab.
    row.setTab(browserTab(kBrowser, 1, c.title, true), Volume(0.5, false), true);
    EXPECT_EQ(row.state().name, c.shown);
    EXPECT_EQ(text(sliderOf(row)->accessibleName()), c.shown);
    // Its own volume is not muted: the icon is plain, the rest looks silenced.
    EXPECT_FALSE(muteButtonOf(row)->isMuted());
    EXPECT_EQ(text(muteButtonOf(row)->accessibleName()), "Mute " + c.shown);
    EXPECT_EQ(testsupport::accessibleValue(sliderOf(row)), "Muted, 50%");
    EXPECT_DOUBLE_EQ(row.rowOpacity(), 0.5);
  }
  AppRow app;
  // An application muted by its own volume isn't silenced from above, so it keeps full opacity.
  app.setApp(testsupport::audioApp("com.example.app", "App", true), Volume(1, true));
  EXPECT_FALSE(app.state().isSilencedAbove);
  EXPECT_DOUBLE_EQ(app.rowOpacity(), 1.0);
}

TEST_F(SourceRowTest, TitlesAndNamesShowVerbatimInToolTipsAndToScreenReaders) {
  // Each name is full of markup; it must reach the label, both tool tips and the accessible names
  // unchanged.
  const std::vector<std::string> names = {
      "<h1 style='color:red'>Huge</h1><table><tr><td>cell</td></tr></table>",
      "<b>bold</b> &amp; <i>italic</i>",
      "<qt>a</qt>  two  spaces",
      "News",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* tab = new TabRow();
    auto* app = new AppRow();
    layout->addWidget(tab);
    layout->addWidget(app);
    tab->setTab(browserTab(kBrowser, 1, name, true), Volume(), false);
    app->setApp(testsupport::audioApp("com.example.app", name, true), Volume());
    window.show();
    // Both kinds of row are checked with the same name in one shown window.
    for (SourceRow* row : std::vector<SourceRow*>{tab, app}) {
      EXPECT_EQ(text(part<ElidedLabel>(row, "nameLabel")->text()), name);
      EXPECT_EQ(shownToolTip(part<ElidedLabel>(row, "nameLabel")), name);
      EXPECT_EQ(shownToolTip(muteButtonOf(row)), "Mute " + name);
      QAccessibleInterface* slider = QAccessible::queryAccessibleInterface(sliderOf(row));
      QAccessibleInterface* mute = QAccessible::queryAccessibleInterface(muteButtonOf(row));
      ASSERT_TRUE(slider != nullptr && mute != nullptr);
      EXPECT_EQ(text(slider->text(QAccessible::Name)), name);
      EXPECT_EQ(text(mute->text(QAccessible::Name)), "Mute " + name);
    }
  }
}

TEST_F(SourceRowTest, ScreenReadersMeetTheMuteButtonThePlayingMarkAndTheSliderOnly) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* row = new SourceRow(28, 0);
  layout->addWidget(row);
  row->setState({"Radio", true, Volume(0.5, false), false});
  window.show();
  QAccessibleInterface* rowInterface = QAccessible::queryAccessibleInterface(row);
  ASSERT_NE(rowInterface, nullptr);
  std::vector<std::string> met;
  // Null and invisible children are skipped. The name label is not among those met, and the slider
  // carries the name.
  for (int index = 0; index < rowInterface->childCount(); ++index) {
    QAccessibleInterface* child = rowInterface->child(index);
    if (child == nullptr || child->state().invisible) continue;
    met.push_back(text(child->text(QAccessible::Name)));
  }
  EXPECT_EQ(met, (std::vector<std::string>{"Mute Radio", "Playing", "Radio"}));

  // With the mark hidden, the same interface reports one child fewer among the visible ones.
  row->setState({"Radio", false, Volume(0.5, false), false});
  met.clear();
  for (int index = 0; index < rowInterface->childCount(); ++index) {
    QAccessibleInterface* child = rowInterface->child(index);
    if (child == nullptr || child->state().invisible) continue;
    met.push_back(text(child->text(QAccessible::Name)));
  }
  EXPECT_EQ(met, (std::vector<std::string>{"Mute Radio", "Radio"}));
}

// Within a few steps of each channel: antialiasing and blending may shift a colour slightly.
bool isNear(QColor a, QColor b) {
  // Alpha is ignored; each colour channel may differ by up to 24.
  return std::abs(a.red() - b.red()) <= 24 && std::abs(a.green() - b.green()) <= 24 &&
         std::abs(a.blue() - b.blue()) <= 24;
}

TEST_F(SourceRowTest, TheFocusedIconButtonShowsAWholeRingAtBothPixelRatios) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* app = new AppRow();
  auto* tab = new TabRow();
  layout->addWidget(app);
  layout->addWidget(tab);
  app->setApp(testsupport::audioApp("com.example.app", "App", true), Volume(0.5, false));
  // The tab row is muted and shows a red favicon, so the ring is checked over an image and a
  // badge.
  tab->setTab(browserTab(kBrowser, 1, "Red", true, pngBytes(Qt::red)), Volume(0.5, true), false);
  window.show();
  // Focus only takes in an active window, hence the wait before setFocus.
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 2000));
  for (SourceRow* row : {static_cast<SourceRow*>(app), static_cast<SourceRow*>(tab)}) {
    MuteButton* button = muteButtonOf(row);
    button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(button->hasFocus());
    const QColor accent = style::accent(button->palette());
    for (const int ratio : {1, 2}) {
      SCOPED_TRACE(std::to_string(button->width()) + " pixels at ratio " + std::to_string(ratio));
      // Drawn once at each ratio through the image's device pixel ratio, in device pixels.
      QImage image(button->size() * ratio, QImage::Format_ARGB32_Premultiplied);
      image.setDevicePixelRatio(ratio);
      image.fill(window.palette().color(QPalette::Window));
      button->render(&image);
      // The middle of every edge carries the ring, not only the corners.
      const int right = image.width() - 1;
      const int bottom = image.height() - 1;
      // Example: an image 56 pixels wide has `right` at 55, so the top point is (27, 0).
      for (const QPoint point : {QPoint(right / 2, 0), QPoint(right / 2, bottom),
                                 QPoint(0, bottom / 2), QPoint(right, bottom / 2)}) {
        EXPECT_TRUE(isNear(image.pixelColor(point), accent))
            << point.x() << "," << point.y() << " is " << text(image.pixelColor(point).name());
      }
    }
  }
}

TEST_F(SourceRowTest, ThePercentDigitsKeepTheirPlacesWhateverTheirShapes) {
  // A font whose own digits differ in width, as many desktop fonts' do.
  const QFont saved = QApplication::font();
  // Sets an application font with digits of different widths.
  QApplication::setFont(QFont(QStringLiteral("Cantarell")));
  // Measures the body text style under that font; the assertion stops the test where the digits
  // share a width.
  const QFontMetricsF metrics(style::font(style::TextStyle::body));
  ASSERT_NE(metrics.horizontalAdvance(QLatin1Char('1')),
            metrics.horizontalAdvance(QLatin1Char('8')))
      << "the test needs a font with proportional digits (Cantarell)";
  // The left edge of the ink in the percent column for one level.
  const auto firstInk = [](double level) {
    SourceRow row(28, 0);
    row.setState({"Music", false, Volume(level, false), false});
    row.resize(300, row.sizeHint().height());
    QImage image(row.size(), QImage::Format_ARGB32_Premultiplied);
    const QColor background = row.palette().color(QPalette::Window);
    image.fill(background);
    row.render(&image);
    for (int x = image.width() - 40; x < image.width(); ++x) {
      for (int y = 0; y < image.height(); ++y) {
        if (image.pixelColor(x, y) != background) return x;
      }
    }
    return -1;
  };
  // "81%" and "88%": the leading 8 stays where it is when the digit beside it changes.
  const int eightyOne = firstInk(0.81);
  const int eightyEight = firstInk(0.88);
  // The font is put back before the checks run.
  QApplication::setFont(saved);
  EXPECT_NE(eightyOne, -1);
  EXPECT_EQ(eightyOne, eightyEight);
}

TEST_F(SourceRowTest, DraggingAsksForEveryValueAndChangesNothingItself) {
  SourceRow row(28, 0);
  // The row starts muted, and dragging must not unmute it.
  row.setState({"Music", false, Volume(0.5, true), false});
  QSignalSpy levels(&row, &SourceRow::levelRequested);
  QSignalSpy mutes(&row, &SourceRow::muteRequested);
  sliderOf(row)->setSliderDown(true);
  // One request per position while the handle is held: 400, 250, 0 and 1000 ask for 0.4, 0.25, 0
  // and 1.0.
  for (const int position : {400, 250, 0, 1000}) sliderOf(row)->setSliderPosition(position);
  sliderOf(row)->setSliderDown(false);
  ASSERT_EQ(levels.count(), 4);
  EXPECT_DOUBLE_EQ(levels.at(0).at(0).toDouble(), 0.4);
  EXPECT_DOUBLE_EQ(levels.at(1).at(0).toDouble(), 0.25);
  EXPECT_DOUBLE_EQ(levels.at(2).at(0).toDouble(), 0.0);
  EXPECT_DOUBLE_EQ(levels.at(3).at(0).toDouble(), 1.0);
  EXPECT_EQ(mutes.count(), 0);
  // Released, it shows what it was given again: the row stores nothing.
  EXPECT_EQ(row.state().volume, Volume(0.5, true));
  // Back at the given level's 500, not the dragged 1000.
  EXPECT_EQ(sliderOf(row)->value(), 500);
  // A model update neither asks for a level nor moves the handle under the pointer.
  sliderOf(row)->setSliderDown(true);
  sliderOf(row)->setSliderPosition(300);
  row.setState({"Music", false, Volume(0.9, false), false});
  EXPECT_EQ(sliderOf(row)->value(), 300);
  // The fifth request is the move to 300; the state change asks for nothing.
  EXPECT_EQ(levels.count(), 5);
  sliderOf(row)->setSliderDown(false);
  // The update given during the drag shows only once the handle is released.
  EXPECT_EQ(sliderOf(row)->value(), 900);
  EXPECT_EQ(levels.count(), 5);

  // Only a click on the mute button asks for a mute.
  muteButtonOf(row)->click();
  EXPECT_EQ(mutes.count(), 1);
}

TEST_F(SourceRowTest, ByteIdenticalFaviconsShareOneCacheEntry) {
  faviconCache().removeAllObjects();
  const auto bytes = pngBytes(Qt::red);
  TabRow first;
  TabRow second;
  // The second row gets a copy of the same bytes, so entries are matched by content.
  first.setTab(browserTab(kBrowser, 1, "One", true, bytes), Volume(), false);
  second.setTab(browserTab(kBrowser, 2, "Two", true, std::vector<std::uint8_t>(bytes)), Volume(),
                false);
  EXPECT_EQ(faviconCache().count(), 1);
  ASSERT_TRUE(muteButtonOf(first)->image() && muteButtonOf(second)->image());
  // Both rows hold the one cached image, so the cache keys are equal.
  EXPECT_EQ(muteButtonOf(first)->image()->cacheKey(), muteButtonOf(second)->image()->cacheKey());

  // Bytes that don't decode show the globe and leave nothing behind.
  TabRow broken;
  broken.setTab(browserTab(kBrowser, 3, "Three", true, std::vector<std::uint8_t>{1, 2, 3}),
                Volume(), false);
  EXPECT_FALSE(muteButtonOf(broken)->image().has_value());
  // Nothing is cached for bytes that fail to decode, so the count stays 1.
  EXPECT_FALSE(favicon({1, 2, 3}).has_value());
  EXPECT_EQ(faviconCache().count(), 1);
  TabRow none;
  none.setTab(browserTab(kBrowser, 4, "Four", true), Volume(), false);
  EXPECT_FALSE(muteButtonOf(none)->image().has_value());
}

// The bytes of `image` in `format`, as Qt writes it.
std::vector<std::uint8_t> encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The four bytes of `value`, most significant first, as PNG writes numbers.
void appendBigEndian(std::string& to, std::uint32_t value) {
  // Example: 65535 appends 00 00 FF FF.
  for (const int shift : {24, 16, 8, 0}) to.push_back(static_cast<char>(value >> shift));
}

// A PNG image that declares `width` by `height` pixels and holds no pixels.
std::vector<std::uint8_t> declaredPng(std::uint32_t width, std::uint32_t height) {
  // Each chunk is the data's length, then the type and data, then PNG's CRC-32 over type and data.
  // The CRC is computed bit by bit, starting from all ones and inverted at the end.
  const auto chunk = [](std::string type, const std::string& data) {
    std::string body = type + data;
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char byte : body) {
      crc ^= static_cast<unsigned char>(byte);
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    std::string out;
    appendBigEndian(out, static_cast<std::uint32_t>(data.size()));
    out += body;
    appendBigEndian(out, ~crc);
    return out;
  };
  std::string header;
  appendBigEndian(header, width);
  appendBigEndian(header, height);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, not interlaced
  // An empty zlib stream.
  const std::string data("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  // The PNG signature, the header, one data chunk and the end chunk.
  return bytesOf("\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("IDAT", data) +
                 chunk("IEND", ""));
}

// Every case expects no image and an empty cache. That includes an SVG drawing only itself, the
// other formats, and PNGs with an oversized side. By comparison, a later test caches a 4000-by-10
// PNG, while 4097 by 1 is rejected here.
TEST_F(SourceRowTest, AFaviconIsReadAsAPngImageAndNothingElse) {
  testsupport::TemporaryFolder folder;
  const auto path = [&folder](const char* name) { return (folder.path() / name).string(); };
  // A reader of this FIFO waits until something opens it for writing.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // 4000 pixels square, green.
  QImage huge(4000, 4000, QImage::Format_RGB32);
  huge.fill(Qt::green);
  ASSERT_TRUE(huge.save(QString::fromStdString(path("huge.png"))));
  const auto svg = [](const std::string& content) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" "
           "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"16\" height=\"16\">" +
           content + "</svg>";
  };
  const auto image = [](const std::string& file) {
    return "<image xlink:href=\"" + file + "\" width=\"16\" height=\"16\"/>";
  };
  // The file refers to itself as its own image.
  const std::string selfReferencing = svg(image(path("self.svg")));
  testsupport::writeFile(path("self.svg"), selfReferencing);
  QImage red(8, 8, QImage::Format_RGB32);
  red.fill(Qt::red);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"SVG that reads a FIFO", bytesOf(svg(image(path("fifo"))))},
      {"SVG that reads itself", bytesOf(selfReferencing)},
      {"SVG that reads a huge local image thrice",
       bytesOf(svg(image(path("huge.png")) + image(path("huge.png")) + image(path("huge.png"))))},
      {"SVG that draws only itself",
       bytesOf(svg("<rect width=\"16\" height=\"16\" fill=\"red\"/>"))},
      {"JPEG", encoded(red, "JPEG")},
      {"BMP", encoded(red, "BMP")},
      {"ICO", encoded(red, "ICO")},
      {"GIF", bytesOf(std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13))},
      {"PNG of 65535 by 65535 pixels", declaredPng(65535, 65535)},
      {"PNG of 4097 by 1 pixels", encoded(red.scaled(4097, 1), "PNG")},
      {"PNG of 1 by 30000 pixels", encoded(red.scaled(1, 30000), "PNG")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faviconCache().removeAllObjects();
    // Should the favicon wait on the FIFO, it is let go after a while, and the case fails.
    std::mutex mutex;
    std::condition_variable changed;
    bool isDone = false;
    bool wasReleased = false;
    // Waits up to ten seconds for the row to be done. After that it records the release and keeps
    // opening the FIFO for writing every 10 ms until done. A non-blocking open for writing fails
    // while no reader has the FIFO open, so it is simply tried again.
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (changed.wait_for(lock, std::chrono::seconds(10), [&] { return isDone; })) return;
      wasReleased = true;
      // Each open by a reader waits for a writer: give it one until the favicon is done.
      while (!changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return isDone; })) {
        const int writer = ::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
      }
    });
    TabRow row;
    // Runs on this thread; the watchdog only unblocks it.
    row.setTab(browserTab(kBrowser, 1, "Hostile", true, c.bytes), Volume(), false);
    {
      const std::lock_guard lock(mutex);
      // Set under the lock before notifying, so the watchdog's wait sees it.
      isDone = true;
    }
    changed.notify_all();
    // Joined before the checks, so wasReleased is read only after the thread has ended.
    watchdog.join();
    EXPECT_FALSE(wasReleased) << "the favicon waited on the FIFO";
    EXPECT_FALSE(muteButtonOf(row)->image().has_value());
    EXPECT_EQ(faviconCache().count(), 0);
  }
}

// The box around the pixels of `image` that are not transparent.
QRect paintedBounds(const QImage& image) {
  // Unites one-pixel boxes; an image with nothing painted gives an empty box.
  QRect bounds;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) != 0) bounds |= QRect(x, y, 1, 1);
    }
  }
  return bounds;
}

TEST_F(SourceRowTest, TheMutedBadgeIsTheSymbolInTheCaption2TextStyleBesideEitherIcon) {
  // The badge is expected to be the symbol rendered at the caption2 line height, at scale 1.
  const int line = QFontMetrics(style::font(style::TextStyle::caption2)).height();
  const QRect badge = paintedBounds(
      renderSymbol(Symbol::speakerSlashFill, line, 1.0, SymbolStyle::monochrome(Qt::black)));
  // Runs once for each of the two icon sizes.
  for (const int iconSize : {kAppIconSide, kFaviconSide}) {
    SCOPED_TRACE(iconSize);
    MuteButton button(iconSize);
    // A clear image: only the badge is drawn.
    QImage clear(iconSize, iconSize, QImage::Format_ARGB32_Premultiplied);
    clear.fill(Qt::transparent);
    // A clear image, so every painted pixel belongs to the badge.
    button.setImage(clear);
    button.setMuted(true);
    // Room around the icon for all of the badge, which overhangs the icon's corner.
    button.resize(iconSize + 8, iconSize + 8);
    QImage shown(button.size(), QImage::Format_ARGB32_Premultiplied);
    shown.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, so the clear image stays clear around
    // the badge.
    button.render(&shown, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_EQ(paintedBounds(shown).size(), badge.size());
  }
}

TEST_F(SourceRowTest, ImagesAreCachedAtTheSizeTheyAreDrawnAt) {
  faviconCache().removeAllObjects();
  struct Case {
    QSize encoded;
    QSize cached;
  };
  // Each side is capped at this on its own and never enlarged. At a ratio of 2 the cap is 32, so
  // 3800 square gives 32 by 32, 4000 by 10 gives 32 by 10, and 8 by 8 stays 8 by 8.
  const int side = drawnPixels(16);
  const std::vector<Case> cases = {
      {QSize(3800, 3800), QSize(side, side)},
      {QSize(4000, 10), QSize(side, std::min(10, side))},
      {QSize(8, 8), QSize(std::min(8, side), std::min(8, side))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.encoded.width()) + "x" + std::to_string(c.encoded.height()));
    const auto bytes = pngBytes(Qt::blue, c.encoded);
    TabRow row;
    row.setTab(browserTab(kBrowser, 1, "Big", true, bytes), Volume(), false);
    // The favicon cache is keyed by the encoded bytes themselves.
    const auto cached = faviconCache().object(QByteArray(
        reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->size(), c.cached);
    ASSERT_TRUE(muteButtonOf(row)->image().has_value());
    EXPECT_EQ(muteButtonOf(row)->image()->size(), c.cached);
    // Scaled, not cut: the colour fills it.
    EXPECT_EQ(cached->pixelColor(0, 0), QColor(Qt::blue));
  }

  // An application's icon, however large its bundle's, is kept at the size of its row's icon.
  testsupport::TemporaryFolder folder;
  const std::filesystem::path bundle = folder.path() / "Large.app";
  testsupport::writeFile(bundle / "Contents" / "Info.plist",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                         "<key>CFBundleIconFile</key><string>AppIcon</string></dict></plist>\n");
  QImage icon(1024, 1024, QImage::Format_ARGB32);
  icon.fill(Qt::green);
  std::filesystem::create_directories(bundle / "Contents" / "Resources");
  ASSERT_TRUE(
      icon.save(QString::fromStdString((bundle / "Contents/Resources/AppIcon.png").string())));
  appIconCache().removeAllObjects();
  const URL url = URL::fileURL(bundle.string() + "/", true);
  // Kept at drawnPixels(28) per side, for example 56 at a ratio of 2.
  EXPECT_EQ(appIcon(url).size(), QSize(drawnPixels(28), drawnPixels(28)));
  // The application icon cache is keyed by the bundle URL's absolute string.
  EXPECT_EQ(appIconCache().object(QString::fromStdString(url.absoluteString()))->size(),
            QSize(drawnPixels(28), drawnPixels(28)));
}

TEST_F(SourceRowTest, CachesKeepAtMostTheirCountOfImages) {
  EXPECT_EQ(appIconCache().countLimit(), 100);
  EXPECT_EQ(faviconCache().countLimit(), 200);
  faviconCache().removeAllObjects();
  for (int index = 0; index < 201; ++index) {
    // Index 0 to 200 gives 201 distinct colours and so 201 distinct entries; one more than the
    // limit is added, and 200 remain.
    ASSERT_TRUE(favicon(pngBytes(QColor::fromRgb(static_cast<QRgb>(index)))).has_value());
  }
  EXPECT_EQ(faviconCache().count(), 200);
}

TEST_F(SourceRowTest, AnApplicationIconIsNeverAbsentAndComesFromTheCache) {
  appIconCache().removeAllObjects();
  const URL missing = URL::fileURL("/nowhere/Missing.app/", true);
  // A bundle that isn't there still gives an image.
  const QImage first = appIcon(missing);
  EXPECT_FALSE(first.isNull());
  EXPECT_EQ(appIconCache().count(), 1);
  // The second call returns the cached image and adds no entry.
  EXPECT_EQ(appIcon(missing).cacheKey(), first.cacheKey());
  EXPECT_EQ(appIconCache().count(), 1);
}

TEST_F(SourceRowTest, ThePlayingMarkRunsOnlyWhileItsWindowIsShown) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* row = new SourceRow(28, 0);
  layout->addWidget(row);
  row->setState({"Radio", true, Volume(), false});
  PlayingMark* mark = part<PlayingMark>(row, "playingMark");
  // Not yet shown, so it doesn't run.
  EXPECT_FALSE(mark->isAnimating());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 2000));
  EXPECT_TRUE(mark->isAnimating());
  // The shared clock ticks while this mark runs.
  EXPECT_TRUE(AnimationClock::shared().isTicking());
  window.hide();
  EXPECT_FALSE(mark->isAnimating());
  // Hiding the window stops both the mark and, with no other mark running, the shared clock.
  EXPECT_FALSE(AnimationClock::shared().isTicking());
  window.show();
  // The window is shown again, but the row stops playing, so the mark and the clock stay stopped.
  row->setState({"Radio", false, Volume(), false});
  EXPECT_FALSE(mark->isAnimating());
  EXPECT_FALSE(AnimationClock::shared().isTicking());
}

}  // namespace
}  // namespace velloran
