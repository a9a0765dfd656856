#pragma once

#include <optional>
#include <unordered_map>
#include <vector>

#include "Domain/AppID.hpp"
#include "Domain/AudioApp.hpp"
#include "SystemAudio/AppResolverIdentity.hpp"
#include "SystemAudio/AudioProcess.hpp"

// The two shapes of a process snapshot that the engine's subscribers want: one AudioApp per
// application for the mixer, the processes of each application for the taps. Pure functions,
// safe on any thread.
namespace velloran::ProcessGrouping {

// One process of a snapshot with the application it belongs to, if any.
struct Entry {
  AudioProcess process;
  std::optional<AppResolver::Identity> app;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// One application per distinct AppID; entries without an application are left out. An
// application plays when any of its processes runs output; its name and bundle URL come from its
// first playing entry, or its first entry when none plays. The order carries no meaning (it is
// that of first appearance); the mixer orders its rows itself.
std::vector<AudioApp> apps(const std::vector<Entry>& snapshot);

// Each application's processes, in snapshot order, silent ones included; entries without an
// application are left out, so no list is empty.
std::unordered_map<AppID, std::vector<AudioProcess>> processesByApp(
    const std::vector<Entry>& snapshot);

}  // namespace velloran::ProcessGrouping
