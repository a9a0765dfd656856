# The code-signing identity of a build.
#
# VELLORAN_TRUST_ANCHOR_PUBLIC_KEY (64 hexadecimal digits) is the trust anchor built into
# velloran_security. Left empty, configuring makes a development anchor and the development team
# "VELLORANDEV" in <build>/codesign, once per build tree, and fills the variable with the anchor's
# public key. The secret keys (mode 0600) stay in that folder; they are never printed or committed.
#
# velloran_codesign(<target> IDENTIFIER <identifier>) signs a program after every link with the
# team key VELLORAN_CODESIGN_TEAM_SECRET_KEY and the certificate VELLORAN_CODESIGN_TEAM_CERTIFICATE
# (the development team's when the development anchor is in use). Call it in the folder that
# defines the target.

set(VELLORAN_TRUST_ANCHOR_PUBLIC_KEY "" CACHE STRING
  "Public key (hex) of the code-signing trust anchor; empty: a development anchor in the build tree")
set(VELLORAN_CODESIGN_TEAM_SECRET_KEY "" CACHE FILEPATH
  "Secret key file of the team that signs the programs")
set(VELLORAN_CODESIGN_TEAM_CERTIFICATE "" CACHE FILEPATH
  "Certificate file of the team that signs the programs, issued by the trust anchor")

function(_velloran_development_signing folder)
  set(anchorSecret "${folder}/anchor.secret")
  set(anchorPublic "${folder}/anchor.public")
  set(teamSecret "${folder}/team.secret")
  set(teamCertificate "${folder}/team.certificate")
  if(NOT EXISTS "${anchorSecret}" OR NOT EXISTS "${anchorPublic}"
     OR NOT EXISTS "${teamSecret}" OR NOT EXISTS "${teamCertificate}")
    file(MAKE_DIRECTORY "${folder}")
    file(CHMOD "${folder}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    # The tool isn't built yet at configure time; build a private copy of it.
    list(TRANSFORM VELLORAN_CODESIGN_TOOL_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/"
         OUTPUT_VARIABLE sources)
    try_compile(built "${folder}/tool"
      SOURCES ${sources} "${CMAKE_CURRENT_SOURCE_DIR}/CodesignTool.cpp"
      CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}"
                  "-DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}"
      LINK_LIBRARIES PkgConfig::SODIUM
      CXX_STANDARD 20
      CXX_STANDARD_REQUIRED ON
      OUTPUT_VARIABLE log
      COPY_FILE "${folder}/velloran-codesign")
    if(NOT built)
      message(FATAL_ERROR "Can't build velloran-codesign for the development anchor:\n${log}")
    endif()
    if(NOT EXISTS "${anchorSecret}" OR NOT EXISTS "${anchorPublic}")
      # A new anchor voids every certificate of the old one.
      file(REMOVE "${anchorSecret}" "${anchorPublic}" "${teamSecret}" "${teamCertificate}")
      execute_process(
        COMMAND "${folder}/velloran-codesign" make-anchor "${anchorSecret}" "${anchorPublic}"
        RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "Can't make the development anchor: ${error}")
      endif()
    endif()
    file(REMOVE "${teamSecret}" "${teamCertificate}")
    execute_process(
      COMMAND "${folder}/velloran-codesign" make-team "${anchorSecret}" VELLORANDEV
              "${teamSecret}" "${teamCertificate}"
      RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "Can't make the development team: ${error}")
    endif()
    message(STATUS "Made the development code-signing anchor and team in ${folder}")
  endif()
  file(READ "${anchorPublic}" key)
  string(STRIP "${key}" key)
  set(VELLORAN_TRUST_ANCHOR_PUBLIC_KEY "${key}" CACHE STRING
    "Public key (hex) of the code-signing trust anchor; empty: a development anchor in the build tree"
    FORCE)
  set(VELLORAN_DEVELOPMENT_TRUST_ANCHOR "${key}" CACHE INTERNAL
    "The development anchor's public key that this build tree made")
  if(VELLORAN_CODESIGN_TEAM_SECRET_KEY STREQUAL "" OR VELLORAN_CODESIGN_TEAM_CERTIFICATE STREQUAL "")
    set(VELLORAN_CODESIGN_TEAM_SECRET_KEY "${teamSecret}" CACHE FILEPATH
      "Secret key file of the team that signs the programs" FORCE)
    set(VELLORAN_CODESIGN_TEAM_CERTIFICATE "${teamCertificate}" CACHE FILEPATH
      "Certificate file of the team that signs the programs, issued by the trust anchor" FORCE)
  endif()
endfunction()

if(VELLORAN_TRUST_ANCHOR_PUBLIC_KEY STREQUAL ""
   OR VELLORAN_TRUST_ANCHOR_PUBLIC_KEY STREQUAL VELLORAN_DEVELOPMENT_TRUST_ANCHOR)
  _velloran_development_signing("${PROJECT_BINARY_DIR}/codesign")
elseif(VELLORAN_CODESIGN_TEAM_SECRET_KEY STREQUAL "${PROJECT_BINARY_DIR}/codesign/team.secret")
  # The development team's certificate is worthless under another anchor.
  set(VELLORAN_CODESIGN_TEAM_SECRET_KEY "" CACHE FILEPATH
    "Secret key file of the team that signs the programs" FORCE)
  set(VELLORAN_CODESIGN_TEAM_CERTIFICATE "" CACHE FILEPATH
    "Certificate file of the team that signs the programs, issued by the trust anchor" FORCE)
endif()
string(LENGTH "${VELLORAN_TRUST_ANCHOR_PUBLIC_KEY}" _velloranAnchorLength)
if(NOT VELLORAN_TRUST_ANCHOR_PUBLIC_KEY MATCHES "^[0-9a-fA-F]+$" OR NOT _velloranAnchorLength EQUAL 64)
  message(FATAL_ERROR "VELLORAN_TRUST_ANCHOR_PUBLIC_KEY must be 64 hexadecimal digits")
endif()

function(velloran_codesign target)
  cmake_parse_arguments(ARG "" "IDENTIFIER" "" ${ARGN})
  if(NOT ARG_IDENTIFIER OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "usage: velloran_codesign(<target> IDENTIFIER <identifier>)")
  endif()
  if(VELLORAN_CODESIGN_TEAM_SECRET_KEY STREQUAL "" OR VELLORAN_CODESIGN_TEAM_CERTIFICATE STREQUAL "")
    message(FATAL_ERROR "${target} can't be signed: set VELLORAN_CODESIGN_TEAM_SECRET_KEY and "
      "VELLORAN_CODESIGN_TEAM_CERTIFICATE to a team issued by the trust anchor")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND velloran-codesign sign "${VELLORAN_CODESIGN_TEAM_SECRET_KEY}"
            "${VELLORAN_CODESIGN_TEAM_CERTIFICATE}" "${ARG_IDENTIFIER}" "$<TARGET_FILE:${target}>"
    COMMENT "Signing ${target} as ${ARG_IDENTIFIER}"
    VERBATIM)
  add_dependencies(${target} velloran-codesign)
endfunction()
