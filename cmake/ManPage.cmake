# SPDX-License-Identifier: MIT
# kl80x_man_page(TARGET COMPONENT NAME): TARGET's man page, written as scdoc source in
# man/TARGET.1.scd, is made at build time with scdoc (man/TARGET.1 in the build folder, and
# compressed as Debian installs pages) and installed under man1 in the install component NAME.
# @PROJECT_VERSION@ in the source becomes the project's version. Without scdoc, or in a
# cross-build, there is no page and nothing fails.
include_guard(GLOBAL)
include(GNUInstallDirs)
find_program(KL80X_SCDOC scdoc)
find_program(KL80X_GZIP gzip)

function(kl80x_man_page target)
  cmake_parse_arguments(M "" "COMPONENT" "" ${ARGN})
  if(NOT M_COMPONENT)
    message(FATAL_ERROR "kl80x_man_page(${target}): COMPONENT is required")
  endif()
  if(NOT KL80X_SCDOC OR NOT KL80X_GZIP OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  set(source ${PROJECT_SOURCE_DIR}/man/${target}.1.scd)
  set(versioned ${PROJECT_BINARY_DIR}/man/${target}.1.scd)
  set(page ${PROJECT_BINARY_DIR}/man/${target}.1)
  configure_file(${source} ${versioned} @ONLY)
  # scdoc reads standard input only; gzip -n keeps the page's bytes the same from build to build.
  add_custom_command(OUTPUT ${page} ${page}.gz
    COMMAND ${KL80X_SCDOC} < ${versioned} > ${page}
    COMMAND ${KL80X_GZIP} -9nkf ${page}
    DEPENDS ${versioned}
    COMMENT "Man page for ${target}")
  add_custom_target(${target}_man_page ALL DEPENDS ${page} ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${M_COMPONENT})
endfunction()
