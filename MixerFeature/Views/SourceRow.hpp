#pragma once

#include <QImage>
#include <QWidget>

#include <optional>
#include <string>

#include "Domain/Volume.hpp"

class QGraphicsOpacityEffect;
class QLabel;
class QSlider;

namespace velloran {

class ElidedLabel;
class MuteButton;
class PlayingMark;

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

}  // namespace velloran
