# Declarations every module uses: a deliverable or internal library, a program,
# a test and a benchmark. Module CMake files stay a few lines long.
#
#   fp_library(<name> [STATIC] SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [EXPORTS <names file>])
#   fp_program(<name> SOURCES ... [DEPS ...])
#   fp_test(<name> SOURCES ... [DEPS ...] [ENVIRONMENT VAR=value ...] [LABELS ...]
#           [EACH_TEST_ALONE | SPLIT_SUITES <suite>...])   (values without "|")
#   fp_benchmark(<name> SOURCES ... [DEPS ...])
#   fp_build_tool(<name> SOURCES ... [DEPS ...])
#
# A library's `include/` folder (beside the calling CMakeLists.txt) is public,
# its `src/` folder private. Shared libraries land in <build>/lib, programs in
# <build>/bin, tests in <build>/tests, benchmarks in <build>/bench and the
# programs the build runs to make sources in <build>/buildtools.
# EXPORTS names a file of a shared library's exported names, one a line: the
# library exports those and nothing else (no stray template instantiations).

option(FP_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(FP_TSAN "Build with ThreadSanitizer (cannot be combined with FP_SANITIZE)" OFF)
option(FP_ASSERTIONS "Check bounds and preconditions in the standard library (_GLIBCXX_ASSERTIONS)" OFF)
option(FP_BENCHMARKS "Build the benchmarks of bench/ (needs Google Benchmark)" ON)
# Sources compiled in batches (CMake's unity build), one compilation a batch:
# the sources of one target share the standard library's, gtest's and the
# module's own headers, which a batch parses once, and instantiate their
# common templates once. The debug preset (the build of the tests and of CI)
# turns it on for every target; the release, tsan and clang presets keep one
# compilation a source, so every source still compiles on its own there.
# Whoever edits one source over and over may configure the debug build with
# -DFP_UNITY_BUILD=OFF: a batch recompiles as a whole.
# Batches of 16 hold every test program of today in one; none of them takes
# longer to compile than the largest single test source. A library's or
# program's sources carry more code of their own: the longest batch of 8
# compiles in about the time of the longest single source (a program's main()
# with its command-line parser), so the build's longest compilation stays.
# A source whose file-level names or macros cannot share a batch sets
# SKIP_UNITY_BUILD_INCLUSION.
option(FP_UNITY_BUILD "Compile a target's sources in batches, one compilation a batch" OFF)
set(FP_UNITY_BATCH_SIZE 16 CACHE STRING "How many sources of a test program one batch holds (with FP_UNITY_BUILD)")
set(FP_UNITY_PRODUCT_BATCH_SIZE 8 CACHE STRING
    "How many sources of a library or program one batch holds (with FP_UNITY_BUILD)")

set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/archive)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# The mark of a build tree beside its programs and libraries (plat::paths::
# IsBuildTreeFolder): programs run from here keep their settings and the files
# they write in their own folder; installed ones keep them under the settings
# root. `cmake --install` copies no such file.
foreach(folder bin lib tests bench)
  file(WRITE ${CMAKE_BINARY_DIR}/${folder}/fpsuite-build-tree
       "This folder is in a build tree: the programs here keep their settings and files beside themselves.\n")
endforeach()

if(FP_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(FP_TSAN)
  if(FP_SANITIZE)
    message(FATAL_ERROR "FP_TSAN and FP_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(FP_ASSERTIONS)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()

# The compute cores (image stages, matching) and the tests that drive them
# through millions of cases: at -O0 with the sanitizers their tests run for
# minutes. In the sanitized Debug build (FP_SANITIZE) they are compiled with
# -O1; AddressSanitizer, UndefinedBehaviorSanitizer and the library assertions
# stay on, only the unoptimised code's cost goes.
function(fp_optimise_when_sanitized)
  if(FP_SANITIZE)
    foreach(target IN LISTS ARGN)
      if(TARGET ${target})
        target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O1>)
      endif()
    endforeach()
  endif()
endfunction()

# The suite's version: the programs' --version and the libraries' SONAMEs.
set(FP_VERSION 1.0.0)
# program_cli.h (--version, the exit code of usage errors): every program has
# it; a static core that parses a program's command line links it too.
add_library(fpcli INTERFACE)
target_include_directories(fpcli INTERFACE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(fpcli INTERFACE FP_VERSION="${FP_VERSION}")

# Where tests find the shared sample prints and records.
get_filename_component(FP_SHARED_DATA "${PROJECT_SOURCE_DIR}/../shared/data" ABSOLUTE)

# Batches (FP_UNITY_BUILD) of <size> sources for <target>.
function(_fp_unity target size)
  if(FP_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  endif()
endfunction()

function(_fp_common target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  target_compile_definitions(${target} PRIVATE FP_SHARED_DATA="${FP_SHARED_DATA}")
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
endfunction()

# Adds every subfolder of the calling folder that has a CMakeLists.txt.
function(fp_add_subfolders)
  file(GLOB entries LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir IN LISTS entries)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

function(fp_library name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "STATIC" "EXPORTS" "SOURCES;DEPS;PRIVATE_DEPS")
  if(ARG_STATIC)
    add_library(${name} STATIC ${ARG_SOURCES})
  else()
    add_library(${name} SHARED ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  if(ARG_EXPORTS)
    get_filename_component(names_file ${ARG_EXPORTS} ABSOLUTE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${names_file})
    # C names one per line; "namespace::*" lines export a C++ namespace.
    file(STRINGS ${names_file} names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
    file(STRINGS ${names_file} namespaces REGEX "^[A-Za-z_][A-Za-z0-9_]*::\\*$")
    # A library may export C names, C++ namespaces or both.
    set(global "")
    if(names)
      list(JOIN names ";\n    " names)
      set(global "\n    ${names};")
    endif()
    if(namespaces)
      list(JOIN namespaces ";\n      " namespaces)
      string(APPEND global "\n    extern \"C++\" {\n      ${namespaces};\n    };")
    endif()
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.version)
    file(CONFIGURE OUTPUT ${script} CONTENT "{\n  global:${global}\n  local: *;\n};\n")
    target_link_options(${name} PRIVATE -Wl,--version-script=${script})
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${script})
  endif()
  _fp_common(${name})
  _fp_unity(${name} ${FP_UNITY_PRODUCT_BATCH_SIZE})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# For the static cores of libraries that are loaded by name at run time: their
# thread-local variables go into the static TLS block, reserved once when the
# library is loaded, so no thread allocates a block of its own on first use.
# Those per-thread blocks come from malloc, and the leak checker of the debug
# preset takes the allocator's header in front of some of them for a TLS range
# and faults while scanning it.
function(fp_static_tls)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -ftls-model=initial-exec)
  endforeach()
endfunction()

function(fp_program name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;DEPS")
  add_executable(${name} ${ARG_SOURCES})
  _fp_common(${name})
  _fp_unity(${name} ${FP_UNITY_PRODUCT_BATCH_SIZE})
  set_target_properties(${name} PROPERTIES BUILD_RPATH "$ORIGIN/../lib" INSTALL_RPATH "$ORIGIN/../lib")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} fpcli)
endfunction()

# A program the build runs to make sources of the suite (pictures, resources):
# apart from the suite's programs, never installed, with a command line that
# answers --help and refuses what it cannot use rather than take it for a path.
function(fp_build_tool name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;DEPS")
  if(NOT TARGET CLI11::CLI11)
    find_package(CLI11 REQUIRED)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/buildtools)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} fpcli CLI11::CLI11)
endfunction()

# The main() every test program shares, compiled once: it reads the test's
# declared environment from the tiny source fp_test() generates for each test.
function(fp_test_support)
  add_library(fp_test_main OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_main.cpp)
  target_link_libraries(fp_test_main PUBLIC GTest::gtest GTest::gmock)
endfunction()

# CTest runs each suite of a test program as a process of its own, its tests
# one after another as GoogleTest runs them ("<program>/<suite>.*"): starting
# a sanitized process costs more than most tests (a program of small tests
# takes a fifth to a half of the CPU this way that it takes with a process per
# test). EACH_TEST_ALONE gives each test a process of its own instead, for
# programs whose tests need one (a service, a driver or a process-wide state
# started afresh for each test); SPLIT_SUITES does so for the suites it names:
# long tests that mostly wait, or the parts of one table, which run side by
# side.
function(fp_test name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "EACH_TEST_ALONE" "" "SOURCES;DEPS;ENVIRONMENT;LABELS;SPLIT_SUITES")
  # Every test runs under its own settings root, never the user's, and with a
  # home of its own beside it (HOME and the XDG folders under it): what a test,
  # or a program it starts, keeps in a home (a browser's profile and crash
  # reports, caches) stays in the build tree, also when the program is run by
  # hand. The test program's main() sets these before any test starts.
  set(home ${CMAKE_BINARY_DIR}/test-root/${name}.home)
  set(environment "FPSUITE_ROOT=${CMAKE_BINARY_DIR}/test-root/${name}" HOME=${home}
      XDG_CONFIG_HOME=${home}/.config XDG_CACHE_HOME=${home}/.cache XDG_DATA_HOME=${home}/.local/share
      XDG_STATE_HOME=${home}/.local/state ${ARG_ENVIRONMENT})
  list(JOIN environment "|" environment)
  string(REPLACE "\\" "\\\\" environment "${environment}")
  string(REPLACE "\"" "\\\"" environment "${environment}")
  set(environment_source ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.c)
  file(CONFIGURE OUTPUT ${environment_source}
       CONTENT "/* The environment of ${name}: NAME=value|NAME=value. */\nconst char fp_test_environment[] = \"@environment@\";\n"
       @ONLY)
  add_executable(${name} ${ARG_SOURCES} ${environment_source})
  _fp_common(${name})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    BUILD_RPATH "$ORIGIN/../lib"
    FP_KIND test)
  # Batches (FP_UNITY_BUILD); the generated environment source stays apart.
  _fp_unity(${name} ${FP_UNITY_BATCH_SIZE})
  if(FP_UNITY_BUILD)
    set_source_files_properties(${environment_source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  # Helpers every test may use (exported_names.h).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} fp_test_main GTest::gtest GTest::gmock Threads::Threads)
  # The test names are listed once, when the program is linked, not by ctest
  # before every run (listing ~100 sanitized programs took ctest minutes).
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  list(JOIN ARG_LABELS "," labels)
  list(JOIN ARG_SPLIT_SUITES "," split_suites)
  if(ARG_EACH_TEST_ALONE)
    set(split_suites "*")
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${name}>
            -D WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR} -D CTEST_FILE=${suites_file}
            -D LABELS=${labels} -D SPLIT_SUITES=${split_suites} -P ${PROJECT_SOURCE_DIR}/cmake/DiscoverSuites.cmake
    BYPRODUCTS ${suites_file}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
       "if(EXISTS [==[${suites_file}]==])\n  include([==[${suites_file}]==])\n"
       "else()\n  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

function(fp_benchmark name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;DEPS")
  add_executable(${name} ${ARG_SOURCES})
  _fp_common(${name})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench
    BUILD_RPATH "$ORIGIN/../lib"
    FP_KIND benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench/common)  # helpers shared by benchmarks
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark fpbenchmain)  # bench/common/bench_main.cpp
endfunction()

# `products`: the libraries, plug-ins, stand-ins and programs, without the
# tests, the benchmarks and what only they use (targets declared in a tests/
# or bench/ folder). Called once at the end of the top-level CMakeLists.txt.
function(_fp_collect_products dir out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  if(NOT "/${rel}/" MATCHES "/(tests|bench)/")
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(kind ${target} FP_KIND)
      if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$" AND NOT kind)
        list(APPEND found ${target})
      endif()
    endforeach()
  endif()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _fp_collect_products(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(fp_add_products_target)
  _fp_collect_products(${PROJECT_SOURCE_DIR} products)
  list(REMOVE_ITEM products fp_test_main)
  add_custom_target(products)
  if(products)
    add_dependencies(products ${products})
  endif()
endfunction()
