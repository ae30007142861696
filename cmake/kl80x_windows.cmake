# SPDX-License-Identifier: MIT
# What every Windows program of the project carries and how the release is made.
enable_language(RC)

# kl80x_version_resource(TARGET DESCRIPTION): a VERSIONINFO resource in the program, with the
# project's version and the given description.
function(kl80x_version_resource target description)
  set(KL80X_RC_NAME ${target})
  set(KL80X_RC_DESCRIPTION "${description}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kl80x_versioninfo.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# The release zip, kl80x-VERSION-win64.zip in the build folder: both programs stripped, the
# Windows read-me, the project's licence and those of what is linked in.
function(kl80x_windows_zip)
  set(zip ${PROJECT_BINARY_DIR}/kl80x-${PROJECT_VERSION}-win64.zip)
  add_custom_command(OUTPUT ${zip}
    COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/windows-package.sh ${PROJECT_BINARY_DIR}
            ${PROJECT_VERSION} $<TARGET_FILE:kl80x-programmer> $<TARGET_FILE:kl80x-cli>
            ${KL80X_WIN_THIRD_PARTY}
    DEPENDS kl80x-programmer kl80x-cli ${PROJECT_SOURCE_DIR}/scripts/windows-package.sh
            ${PROJECT_SOURCE_DIR}/app/win32/README-Windows.txt
    COMMENT "Packing ${zip}" VERBATIM)
  add_custom_target(windows_zip ALL DEPENDS ${zip})
endfunction()
