#pragma once

namespace velloran {

// The running application as a whole. Main thread only, with a QGuiApplication in place.
struct Application {
  // Ends the app: the main event loop stops, so that the program's main returns.
  static void terminate();
  // Brings the app forward: its visible windows are raised, and the first of them asks for the
  // keyboard focus.
  static void activate();
};

}  // namespace velloran
