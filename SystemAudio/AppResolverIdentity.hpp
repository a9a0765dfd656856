#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "Domain/AppID.hpp"
#include "Domain/HashCombine.hpp"
#include "Domain/UnicodeText.hpp"
#include "Platform/Foundation/URL.hpp"

namespace velloran::AppResolver {

// The application a process belongs to.
struct Identity {
  // The bundle's identifier, or the bundle's file path when it has none.
  AppID id;
  // The bundle's display name, without a trailing ".app".
  std::string name;
  // The application bundle.
  URL bundleURL;

  friend bool operator==(const Identity& a, const Identity& b) {
    return a.id == b.id && textEquals(a.name, b.name) && a.bundleURL == b.bundleURL;
  }
};

}  // namespace velloran::AppResolver

template <>
struct std::hash<velloran::AppResolver::Identity> {
  std::size_t operator()(const velloran::AppResolver::Identity& identity) const {
    std::size_t seed = std::hash<velloran::AppID>{}(identity.id);
    velloran::hashCombine(seed, velloran::textHash(identity.name));
    velloran::hashCombine(seed, std::hash<velloran::URL>{}(identity.bundleURL));
    return seed;
  }
};
