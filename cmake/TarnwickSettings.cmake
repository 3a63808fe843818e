# Build settings fixed at configure time, and the one INTERFACE target that carries
# the language level, warnings and sanitizer flags for every target of the project.

set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
# The core is linked into the window module (a shared object) as well as into the programs.
# Nothing of ours is meant to be replaced by another library's symbol, so calls within it
# stay direct and may be inlined.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

set(TARNWICK_UPDATE_HOST "updates.tarnwick.example" CACHE STRING "host[:port] of the update root https://HOST/beta/mac/")
set(TARNWICK_LAUNCH_HOST "launch.tarnwick.example" CACHE STRING "host[:port] of https://HOST/api/game/launch")
set(TARNWICK_GAME_BUNDLE_ID "com.corvelle.tarnwick" CACHE STRING "expected CFBundleIdentifier of the game bundle")
set(TARNWICK_LAUNCHER_REVISION "" CACHE STRING "this launcher's revision, 64 lower-case hex digits (empty: derived from the sources)")
set(TARNWICK_UPDATE_KEY "" CACHE FILEPATH "32-byte Ed25519 update key copied to update.pub (empty: none)")
set(TARNWICK_CODESIGN_KEY "" CACHE FILEPATH "32-byte Ed25519 seal key copied to codesign.pub (empty: none)")
set(TARNWICK_EXTRA_CA "" CACHE FILEPATH "PEM CA certificate trusted besides the system store (test and demo builds only)")

option(TARNWICK_WERROR "Treat warnings as errors" OFF)
option(TARNWICK_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TARNWICK_FUZZ "Build the libFuzzer targets (clang) instead of tests" OFF)
option(TARNWICK_BENCH "Build the benchmarks" ON)
option(TARNWICK_TESTS "Build the tests (and the launchers they build for their own servers)" ON)

add_library(tarnwick_settings INTERFACE)
target_compile_features(tarnwick_settings INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)
target_compile_options(tarnwick_settings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough
  -Wmissing-declarations)
if(TARNWICK_WERROR)
  target_compile_options(tarnwick_settings INTERFACE -Werror)
endif()
target_compile_options(tarnwick_settings INTERFACE -fno-semantic-interposition)
target_compile_definitions(tarnwick_settings INTERFACE _FILE_OFFSET_BITS=64)
target_include_directories(tarnwick_settings INTERFACE "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")

if(TARNWICK_SANITIZE)
  target_compile_options(tarnwick_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(tarnwick_settings INTERFACE -fsanitize=address,undefined)
endif()
if(TARNWICK_FUZZ)
  target_compile_options(tarnwick_settings INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(tarnwick_settings INTERFACE -fsanitize=address,undefined)
endif()

# A core library of the launcher: static, on the common settings, and compiled with a
# guard that stops the build if anything drags a GUI toolkit's headers or defines in. Every
# core library is recorded, so the link check below covers it without a hand-kept list.
function(tarnwick_core_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC tarnwick_settings)
  target_compile_options(${name} PRIVATE -include "${PROJECT_SOURCE_DIR}/cmake/core_guard.h")
  set_property(GLOBAL APPEND PROPERTY TARNWICK_CORE_LIBRARIES ${name})
endfunction()

# Everything `target` links, directly or through the libraries it links.
function(_tarnwick_collect_links target out)
  set(seen ${${out}})
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(links ${target} ${property})
    if(NOT links)
      continue()
    endif()
    foreach(dep IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      if(dep IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${dep})
      if(TARGET ${dep})
        _tarnwick_collect_links(${dep} seen)
      endif()
    endforeach()
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# A program that must run without the toolkit loaded (the launcher: its window is a module
# of its own), checked with the core libraries.
function(tarnwick_keep_gui_out target)
  set_property(GLOBAL APPEND PROPERTY TARNWICK_GUI_FREE_PROGRAMS ${target})
endfunction()

# Run once every target is defined, in every configuration: no core library, and no program
# kept free of the GUI, may reach Qt, directly or through anything it links.
function(tarnwick_assert_no_gui)
  get_property(core GLOBAL PROPERTY TARNWICK_CORE_LIBRARIES)
  get_property(programs GLOBAL PROPERTY TARNWICK_GUI_FREE_PROGRAMS)
  if(NOT core)
    message(FATAL_ERROR "no core library was recorded; the GUI check would check nothing")
  endif()
  foreach(target IN LISTS core programs)
    set(links "")
    _tarnwick_collect_links(${target} links)
    foreach(dep IN LISTS links)
      if(dep MATCHES "^Qt[0-9]*::" OR dep MATCHES "(^|/)lib[Qq]t[0-9]")
        message(FATAL_ERROR "${target} links ${dep}; the GUI belongs in the window module only")
      endif()
    endforeach()
  endforeach()
endfunction()

include(LauncherRevision)
# Where the window module lies inside the launcher bundle (app/, packaging/, the publisher).
set(TARNWICK_WINDOW_MODULE "Contents/PlugIns/TarnwickWindow.so")
# The extra CA is compiled in, so a copied bundle trusts the same servers as the original.
set(TARNWICK_EXTRA_CA_PEM "")
if(TARNWICK_EXTRA_CA)
  file(READ "${TARNWICK_EXTRA_CA}" TARNWICK_EXTRA_CA_PEM)
  if(NOT TARNWICK_EXTRA_CA_PEM MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "TARNWICK_EXTRA_CA must name a PEM certificate")
  endif()
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/build_settings.hpp.in"
               "${PROJECT_BINARY_DIR}/generated/build_settings.hpp" @ONLY)
