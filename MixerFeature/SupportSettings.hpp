#pragma once

#include <string_view>

namespace velloran {

// Addresses the support features point to, fixed when the app is built.
struct SupportSettings {
  // The privacy page; an absolute https URL.
  static constexpr std::string_view privacyPolicyAddress = "https://velloran.app/privacy";
  // Where the feedback mail goes; a plain e-mail address.
  static constexpr std::string_view feedbackAddress = "feedback@velloran.app";
};

}  // namespace velloran
