#pragma once

#include <string>
#include <vector>

#include <QImage>

#include "Platform/Foundation/URL.hpp"

namespace velloran {

// The desktop's workspace as the app uses it: opening a URL with the handler the desktop chose for
// its scheme, opening URLs with one particular application bundle, and the icon of a file.
// Main thread only.
class Workspace {
 public:
  // Options of an opening with a given application; the default one is all the app uses.
  struct OpenConfiguration {};

  static Workspace& shared();

  // Hands `url` to the desktop's handler for its scheme. Returns whether a handler took it; what
  // the handler then does is not observed.
  //
  // Addresses of the other platform's System Settings ("x-apple.systempreferences:…", such as its
  // audio-capture privacy pane) have no handler here: they start the current desktop's sound
  // settings instead (desktoptools::soundSettings, from XDG_CURRENT_DESKTOP and PATH), or, with
  // none installed, log one line saying what could not be opened and return false.
  bool open(const URL& url);

  // Starts the executable of the application bundle at `applicationURL` with the absolute strings
  // of `urls` as its arguments, detached from this process, and returns at once. The outcome is
  // not observed: a bundle that is gone or has no executable opens nothing.
  void open(const std::vector<URL>& urls, const URL& applicationURL,
            const OpenConfiguration& configuration = {});

  // The icon of the file at `path` (a plain path, not percent-encoded): an application bundle's
  // own icon, named by "CFBundleIconFile" in its information dictionary and kept among its
  // resources; otherwise, and whenever that icon can't be read, a generic application icon. Never
  // null. Reads the disk on every call; callers cache.
  QImage icon(const std::string& path);

  // The generic application icon.
  static const QImage& genericApplicationIcon();

 private:
  Workspace() = default;
};

}  // namespace velloran
