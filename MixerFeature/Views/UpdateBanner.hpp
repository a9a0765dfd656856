#pragma once

#include <functional>
#include <string>

#include "MixerFeature/Views/Card.hpp"

class QLabel;
class QPushButton;

namespace velloran {

// "An update is waiting": its version and a button that shows it.
class UpdateBanner : public Card {
 public:
  explicit UpdateBanner(QWidget* parent = nullptr);

  void setVersion(const std::string& version);
  void setShowUpdate(std::function<void()> showUpdate) { showUpdate_ = std::move(showUpdate); }

 private:
  std::function<void()> showUpdate_;
  QLabel* title_;
  QPushButton* show_;
};

}  // namespace velloran
