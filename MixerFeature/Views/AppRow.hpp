#pragma once

#include <optional>

#include "Domain/AudioApp.hpp"
#include "Domain/Volume.hpp"
#include "MixerFeature/Views/SourceRow.hpp"

namespace velloran {

// An application's row: its name, its bundle's icon at 28 pixels, never silenced. Named
// "appRow:<the application's identifier>" once it shows an application.
class AppRow : public SourceRow {
 public:
  explicit AppRow(QWidget* parent = nullptr);
  void setApp(const AudioApp& app, Volume volume);

 private:
  std::optional<URL> iconURL_;
};

}  // namespace velloran
