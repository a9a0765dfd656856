/*
 * Turns one process snapshot into two views: one AudioApp per application with a playing flag, and
 * each application's processes; both skip entries without an application.
 */
#include "SystemAudio/ProcessGrouping.hpp"

#include <cstddef>

namespace velloran::ProcessGrouping {

std::vector<AudioApp> apps(const std::vector<Entry>& snapshot) {
  std::vector<AudioApp> found;
  std::unordered_map<AppID, std::size_t> indexOf;
  for (const Entry& entry : snapshot) {
    if (!entry.app) continue;
    AudioApp candidate{entry.app->id, entry.app->name, entry.app->bundleURL,
                       entry.process.isRunningOutput};
    // Records the slot a new application would take; a repeated AppID finds its earlier slot
    // instead, so each application appears once.
    const auto [index, isNew] = indexOf.try_emplace(candidate.id, found.size());
    if (isNew) {
      found.push_back(std::move(candidate));
    } else if (!found[index->second].isPlaying && candidate.isPlaying) {
      // The first playing process names the application, whole.
      found[index->second] = std::move(candidate);
    }
  }
  return found;
}

std::unordered_map<AppID, std::vector<AudioProcess>> processesByApp(
    const std::vector<Entry>& snapshot) {
  std::unordered_map<AppID, std::vector<AudioProcess>> grouped;
  for (const Entry& entry : snapshot) {
    // A list is created only by its first push, so none is empty.
    if (entry.app) grouped[entry.app->id].push_back(entry.process);
  }
  return grouped;
}

}  // namespace velloran::ProcessGrouping
