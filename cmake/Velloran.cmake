# Shared compiler settings for every Velloran target.

# A compiler cache, when there is one: a second build of the same sources, in any build folder or
# checkout on this machine, takes its objects from the cache (in the user's cache folder).
option(VELLORAN_CCACHE "Compile through ccache when it is installed" ON)
find_program(VELLORAN_CCACHE_PROGRAM ccache)
if(VELLORAN_CCACHE AND VELLORAN_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/ccache-launcher.in ${PROJECT_BINARY_DIR}/ccache-launcher
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${PROJECT_BINARY_DIR}/ccache-launcher)
endif()
add_library(velloran_options INTERFACE)
target_compile_options(velloran_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)
if(VELLORAN_WERROR)
  target_compile_options(velloran_options INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false positives on coroutine frames and std::variant moves, and, at -O3 only,
  # inside the standard library's own inlined copies (std::string, std::vector::insert).
  # Sources compiled together count as headers of the combined one to GCC, so its warning about
  # types of unnamed namespaces (and coroutine frames) in headers does not apply to them.
  target_compile_options(velloran_options INTERFACE -Wno-maybe-uninitialized -Wno-mismatched-new-delete
    -Wno-subobject-linkage
    $<$<CONFIG:Release>:-Wno-restrict -Wno-array-bounds -Wno-stringop-overflow
    -Wno-stringop-overread>)
endif()
target_include_directories(velloran_options INTERFACE ${PROJECT_SOURCE_DIR})
# Sources compiled together are included by their absolute paths, so __FILE__ (in GoogleTest's
# macros, for one) would name the checkout. Named from the source root instead, the same sources
# preprocess to the same text in any clone, and the compiler cache serves them all.
target_compile_options(velloran_options INTERFACE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
# Every target that includes Asio must see the same configuration, or the program breaks the
# one-definition rule.
target_compile_definitions(velloran_options INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

# Sanitizer builds run tests, not benchmarks, and line tables are all that their reports need.
# AddressSanitizer's checks and stack traces are exact at any level, and its suites are short, so
# that build compiles fastest, at -O0; ThreadSanitizer's suites run many times over, and -O1 keeps
# them quick while keeping every frame (no inlining across calls that hides them, no tail calls).
if(VELLORAN_SANITIZE STREQUAL "address")
  target_compile_options(velloran_options INTERFACE -O0 -g1)
elseif(VELLORAN_SANITIZE)
  target_compile_options(velloran_options INTERFACE -O1 -g1)
endif()

if(VELLORAN_SANITIZE STREQUAL "thread")
  target_compile_options(velloran_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio uses standalone atomic fences, which GCC warns ThreadSanitizer cannot see.
    target_compile_options(velloran_options INTERFACE -Wno-tsan)
  endif()
  target_link_options(velloran_options INTERFACE -fsanitize=thread)
elseif(VELLORAN_SANITIZE STREQUAL "address")
  target_compile_options(velloran_options INTERFACE -fsanitize=address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 can't emit the 'function' check's prologue data in coroutine functions ("Cannot
    # represent a difference across sections"); GCC has no such check at all.
    target_compile_options(velloran_options INTERFACE -fno-sanitize=function)
  endif()
  target_link_options(velloran_options INTERFACE -fsanitize=address,undefined)
elseif(VELLORAN_SANITIZE)
  message(FATAL_ERROR "VELLORAN_SANITIZE must be empty, 'thread' or 'address'")
endif()

# velloran_library(NAME <target> SOURCES ... DEPENDS ...)
function(velloran_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPENDS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PUBLIC velloran_options ${ARG_DEPENDS})
endfunction()

# velloran_test(NAME <executable> SOURCES ... DEPENDS ...
#               [WITHOUT_THREAD_SANITIZER <reason>] [WITHOUT_ADDRESS_SANITIZER <reason>]):
# one GoogleTest executable whose tests CTest lists one by one, or, with VELLORAN_TEST_EACH_CASE
# off, one CTest test that runs the whole executable in one process. Sanitizer builds use the
# latter: starting a sanitized process costs far more than most tests do.
# Every suite runs under both sanitizers, ThreadSanitizer and ASan+UBSan, unless its declaration
# leaves one out and says why. A sanitizer build writes the suites that run under its sanitizer to
# <build>/test-suites.txt when it is configured (see velloran_write_lists), and `scripts/test
# thread|address` builds and runs those.
option(VELLORAN_TEST_EACH_CASE "Register each test case with CTest on its own" ON)
function(velloran_test)
  cmake_parse_arguments(ARG "" "NAME;WITHOUT_THREAD_SANITIZER;WITHOUT_ADDRESS_SANITIZER"
    "SOURCES;DEPENDS" ${ARGN})
  foreach(keyword IN LISTS ARG_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "${ARG_NAME}: ${keyword} must say why the suite can't run under it")
  endforeach()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE velloran_options ${ARG_DEPENDS} GTest::gmock GTest::gtest_main)
  # A test's own sources are mostly instantiated templates (GoogleTest, matchers, coroutines), which
  # take about 40 % less time to compile at -O1 with line tables than at -O2 with full debug
  # information, and run no slower for it to matter. The code under test keeps the build's level.
  if(NOT VELLORAN_SANITIZE)
    target_compile_options(${ARG_NAME} PRIVATE -O1 -g1)
  endif()
  if(VELLORAN_TEST_EACH_CASE)
    # Names as the suites give them, without a dump of each parameter's bytes.
    gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
      PROPERTIES LABELS ${ARG_NAME})
  else()
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS ${ARG_NAME})
  endif()
  if(VELLORAN_SANITIZE STREQUAL "thread" AND DEFINED ARG_WITHOUT_THREAD_SANITIZER)
    return()
  endif()
  if(VELLORAN_SANITIZE STREQUAL "address" AND DEFINED ARG_WITHOUT_ADDRESS_SANITIZER)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY VELLORAN_TEST_SUITES ${ARG_NAME})
endfunction()

# Writes, once the whole project is configured, the lists that the scripts read from a build folder,
# one name a line, so that a suite or fuzz target is covered as soon as it is declared:
#   test-suites.txt   the test suites this build runs (in a sanitizer build, those that run under it)
#   fuzz-targets.txt  every fuzz target (in a build with VELLORAN_FUZZ)
function(velloran_write_lists)
  foreach(list test-suites fuzz-targets)
    string(TOUPPER "VELLORAN_${list}" property)
    string(REPLACE "-" "_" property "${property}")
    get_property(names GLOBAL PROPERTY ${property})
    list(TRANSFORM names APPEND "\n")
    string(JOIN "" text ${names})
    file(WRITE "${PROJECT_BINARY_DIR}/${list}.txt" "${text}")
  endforeach()
endfunction()
cmake_language(DEFER CALL velloran_write_lists)
