#pragma once

#include <functional>

#include "Platform/Foundation/URL.hpp"

namespace velloran {

// The window's open-URL action: how its links and buttons open pages.
using OpenURLAction = std::function<void(const URL&)>;

}  // namespace velloran
