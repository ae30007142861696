# kl80x_man_page(TARGET [DESCRIPTION TEXT]): generates TARGET's man page from its --help with
# help2man at build time and installs it under man1. Without help2man, or when the built program
# cannot run here (a cross-build), there is no page and nothing fails.
include_guard(GLOBAL)
include(GNUInstallDirs)
find_program(KL80X_HELP2MAN help2man)

function(kl80x_man_page target)
  cmake_parse_arguments(M "" "DESCRIPTION" "" ${ARGN})
  if(NOT KL80X_HELP2MAN OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${target}.1)
  set(name_option)
  if(M_DESCRIPTION)
    set(name_option "--name=${M_DESCRIPTION}")
  endif()
  # The version comes from the project rather than from running --version, so that a program
  # whose --version prints more than one line still gets a clean page.
  add_custom_command(OUTPUT ${page}
    COMMAND ${KL80X_HELP2MAN} --no-info --no-discard-stderr
            "--version-string=${PROJECT_VERSION}" ${name_option}
            --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target}
    COMMENT "Man page for ${target}"
    VERBATIM)
  add_custom_target(${target}_man_page ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
