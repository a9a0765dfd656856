#pragma once

#include <QWidget>

#include <optional>

#include "Domain/AudioApp.hpp"
#include "Platform/Foundation/URL.hpp"

namespace velloran {

class LinkButton;

// The invitation under a browser's row to install the extension: a link that opens the
// extension's store page in that very browser, whatever the default browser is. Named
// "invitation:<browser's identifier>" once it has its browser.
class ExtensionInvitation : public QWidget {
 public:
  explicit ExtensionInvitation(QWidget* parent = nullptr);

  void setState(const AudioApp& browser, const URL& page);

 private:
  std::optional<AudioApp> browser_;
  std::optional<URL> page_;
  LinkButton* link_;
};

}  // namespace velloran
