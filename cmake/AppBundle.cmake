# The app bundle in the build tree, laid out as the system expects it:
#
#   Velloran.app/Contents/Info.plist              (generated from Velloran-Info.plist.in)
#   Velloran.app/Contents/Helpers/velloran-host   (built there and signed in place, Host/)
#   Velloran.app/Contents/Resources/
#
# VELLORAN_APP_BUNDLE is the bundle's folder; programs that belong in it set their output folder
# below it.

set(VELLORAN_BUILD_NUMBER "1" CACHE STRING "The build number (CFBundleVersion) of the programs")
set(VELLORAN_APP_BUNDLE "${PROJECT_BINARY_DIR}/Velloran.app")

configure_file("${CMAKE_CURRENT_LIST_DIR}/Velloran-Info.plist.in"
  "${VELLORAN_APP_BUNDLE}/Contents/Info.plist" @ONLY)
file(MAKE_DIRECTORY "${VELLORAN_APP_BUNDLE}/Contents/Resources")
