# SPDX-License-Identifier: MIT
# kl80x::expected: Debian's header-only tl::expected (libexpected-dev). The cross-build for
# Windows cannot search the host's /usr/include, so there the one header is copied into a folder
# of the build that holds nothing else.
include_guard(GLOBAL)

add_library(kl80x_expected INTERFACE)
add_library(kl80x::expected ALIAS kl80x_expected)
if(CMAKE_CROSSCOMPILING)
  set(kl80x_expected_header /usr/include/tl/expected.hpp)
  if(NOT EXISTS ${kl80x_expected_header})
    message(FATAL_ERROR "tl/expected.hpp not found: install Debian's libexpected-dev")
  endif()
  set(kl80x_expected_dir ${PROJECT_BINARY_DIR}/third_party/expected)
  configure_file(${kl80x_expected_header} ${kl80x_expected_dir}/tl/expected.hpp COPYONLY)
  target_include_directories(kl80x_expected SYSTEM INTERFACE
    $<BUILD_INTERFACE:${kl80x_expected_dir}>)
else()
  find_package(tl-expected 1 REQUIRED)
  target_link_libraries(kl80x_expected INTERFACE tl::expected)
endif()
