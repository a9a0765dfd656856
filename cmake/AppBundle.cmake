# The app bundle in the build tree, laid out as the system expects it:
#
#   Velloran.app/Contents/Info.plist              (generated from Velloran/Info.plist.in)
#   Velloran.app/Contents/MacOS/Velloran          (built there and signed in place, Velloran/)
#   Velloran.app/Contents/Helpers/velloran-host   (built there and signed in place, Host/)
#   Velloran.app/Contents/Resources/              (the app's images and the mixer's resources)
#
# VELLORAN_APP_BUNDLE is the bundle's folder; programs that belong in it set their output folder
# below it.

set(VELLORAN_BUILD_NUMBER "1" CACHE STRING "The build number (CFBundleVersion) of the programs")
set(VELLORAN_APP_BUNDLE "${PROJECT_BINARY_DIR}/Velloran.app")

file(MAKE_DIRECTORY "${VELLORAN_APP_BUNDLE}/Contents/Resources")

# Moves a signed program's debug information into "<target>.debug" in the current build folder and
# leaves a link to that file in the program, which debuggers follow. A signature covers the whole
# executable and every check of it hashes the whole file, at every start of the host, and the
# debug information of an optimised build is many times the size of its code. Call it before
# velloran_codesign: signing has to come after this step. Sanitizer builds keep their debug
# information in place, so that their reports name source lines.
function(velloran_separate_debug_info target)
  if(VELLORAN_SANITIZE OR NOT CMAKE_OBJCOPY)
    return()
  endif()
  set(debug "${CMAKE_CURRENT_BINARY_DIR}/${target}.debug")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "$<TARGET_FILE:${target}>" "${debug}"
    COMMAND "${CMAKE_OBJCOPY}" --strip-debug "--add-gnu-debuglink=${debug}" "$<TARGET_FILE:${target}>"
    COMMENT "Moving the debug information of ${target} to ${target}.debug"
    VERBATIM)
endfunction()
