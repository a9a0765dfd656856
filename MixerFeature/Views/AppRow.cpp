/*
 * Shows one application in a SourceRow: its name, playing state and volume on every call, and its
 * icon only when the bundle changes.
 */
#include "MixerFeature/Views/AppRow.hpp"

#include "MixerFeature/Views/ImageCaches.hpp"
#include "Platform/Workspace/QtText.hpp"

namespace velloran {

AppRow::AppRow(QWidget* parent) : SourceRow(kAppIconSide, 0, parent) {}

void AppRow::setApp(const AudioApp& app, Volume volume) {
  // A row shows one application for life.
  if (objectName().isEmpty()) setObjectName(qt("appRow:" + app.id.rawValue()));
  setState({app.name, app.isPlaying, volume, false});
  // Comparing the bundle's location spares a fresh icon lookup on every redraw of the same
  // application.
  if (iconURL_ != app.bundleURL) {
    iconURL_ = app.bundleURL;
    setIcon(appIcon(app.bundleURL));
  }
}

}  // namespace velloran
