# velloran_copy_mixer_resources(<target>)
#
# Puts the mixer's resource bundle, MixerFeature_MixerFeature.bundle, where the target's program
# looks for it: into "X.app/Contents/Resources/" when the program is built as
# "X.app/Contents/MacOS/<name>", beside the program otherwise (a bare executable's resource folder
# is its own folder). The copy is made after each link of the target, and a change to any resource
# relinks the target, so the copy always matches the sources.
#
# Run as a script (cmake -DSOURCE=<bundle> -DPROGRAM_DIR=<folder> -P MixerResources.cmake), this
# file makes the copy.

if(CMAKE_SCRIPT_MODE_FILE)
  get_filename_component(bundleName "${SOURCE}" NAME)
  get_filename_component(programFolderName "${PROGRAM_DIR}" NAME)
  get_filename_component(contents "${PROGRAM_DIR}" DIRECTORY)
  get_filename_component(contentsName "${contents}" NAME)
  get_filename_component(app "${contents}" DIRECTORY)
  if(programFolderName STREQUAL "MacOS" AND contentsName STREQUAL "Contents" AND app MATCHES "\\.app$")
    set(destination "${contents}/Resources")
  else()
    set(destination "${PROGRAM_DIR}")
  endif()
  # Start afresh, so that resources removed from the sources disappear from the copy too.
  file(REMOVE_RECURSE "${destination}/${bundleName}")
  file(MAKE_DIRECTORY "${destination}")
  file(COPY "${SOURCE}" DESTINATION "${destination}")
  return()
endif()

function(velloran_copy_mixer_resources target)
  set(bundle "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Resources/MixerFeature_MixerFeature.bundle")
  file(GLOB_RECURSE resources CONFIGURE_DEPENDS "${bundle}/*")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
    ${resources} "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE=${bundle}" "-DPROGRAM_DIR=$<TARGET_FILE_DIR:${target}>"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    COMMENT "Copying the mixer's resources for ${target}"
    VERBATIM)
endfunction()
