#pragma once

#include <QAbstractButton>
#include <QImage>
#include <QWidget>

#include <optional>
#include <string>

#include "Domain/AudioApp.hpp"
#include "Domain/BrowserTab.hpp"
#include "Domain/Volume.hpp"

class QGraphicsOpacityEffect;
class QLabel;
class QSlider;

namespace velloran {

class ElidedLabel;
class PlayingMark;

// The icon of a row, which is also its mute button: the source's image (or, without one, the
// "globe" symbol), faded while muted with "speaker.slash.fill" at its bottom-trailing corner.
class MuteButton : public QAbstractButton {
 public:
  MuteButton(int iconSize, QWidget* parent = nullptr);

  // The image to show; none shows "globe".
  void setImage(std::optional<QImage> image);
  const std::optional<QImage>& image() const { return image_; }
  void setMuted(bool isMuted);
  bool isMuted() const { return isMuted_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int iconSize_;
  std::optional<QImage> image_;
  bool isMuted_ = false;
};

// One line of the mixer that controls a sound source: the icon that mutes, the name with the
// playing mark, the level slider and the level in per cent. It shows what `setState` gives it and
// asks for changes through its two signals; it stores, clamps and decides nothing.
class SourceRow : public QWidget {
  Q_OBJECT

 public:
  struct State {
    // Shown verbatim; also the slider's accessible name and the mute button's argument.
    std::string name;
    bool isPlaying = false;
    // The row's own volume.
    Volume volume;
    // The row's parent is muted (a tab whose browser is muted).
    bool isSilencedAbove = false;

    friend bool operator==(const State&, const State&) = default;
  };

  // `leadingPadding` indents the whole row (tabs sit under their browser).
  SourceRow(int iconSize, int leadingPadding, QWidget* parent = nullptr);

  void setState(const State& state);
  const State& state() const { return state_; }
  // The icon's image; none shows "globe".
  void setIcon(std::optional<QImage> image);

  // What the row shows, for tests and assistive checks.
  MuteButton* muteButton() const { return muteButton_; }
  ElidedLabel* nameLabel() const { return nameLabel_; }
  QSlider* slider() const { return slider_; }
  PlayingMark* playingMark() const { return playingMark_; }
  QString percentText() const;
  bool showsPlayingMark() const;
  // The opacity the whole row is drawn with.
  double rowOpacity() const;

 Q_SIGNALS:
  // Each new slider value, from the pointer or the keyboard.
  void levelRequested(double level);
  void muteRequested();

 private:
  void apply();

  State state_;
  bool hasState_ = false;
  MuteButton* muteButton_;
  ElidedLabel* nameLabel_;
  PlayingMark* playingMark_;
  QSlider* slider_;
  QLabel* percentLabel_;
  QGraphicsOpacityEffect* opacity_;
};

// An application's row: its name, its bundle's icon at 28 pixels, never silenced.
class AppRow : public SourceRow {
 public:
  explicit AppRow(QWidget* parent = nullptr);
  void setApp(const AudioApp& app, Volume volume);

 private:
  std::optional<URL> iconURL_;
};

// A tab's row: its title (or "tabRowUntitled"), its favicon at 16 pixels (or "globe"), indented
// 12 pixels, silenced while its browser is muted.
class TabRow : public SourceRow {
 public:
  explicit TabRow(QWidget* parent = nullptr);
  void setTab(const BrowserTab& tab, Volume volume, bool isBrowserMuted);

 private:
  bool hasIcon_ = false;
  std::optional<std::vector<std::uint8_t>> iconBytes_;
};

}  // namespace velloran
