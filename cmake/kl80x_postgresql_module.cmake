# SPDX-License-Identifier: MIT
# Where the PostgreSQL store module (production/) lies: installed in a private folder of the
# library tree (lib/<multiarch>/kl80x), and in the build tree beside each program that may load
# it, because a program looks for it beside itself and then at its installed place relative to
# its own folder, never through a search path.
include(GNUInstallDirs)

set(KL80X_POSTGRESQL_MODULE_DIR ${CMAKE_INSTALL_LIBDIR})
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT KL80X_POSTGRESQL_MODULE_DIR MATCHES
    "/${CMAKE_LIBRARY_ARCHITECTURE}$")
  string(APPEND KL80X_POSTGRESQL_MODULE_DIR /${CMAKE_LIBRARY_ARCHITECTURE})
endif()
string(APPEND KL80X_POSTGRESQL_MODULE_DIR /kl80x)
# From the installed programs' folder; a package built for another prefix keeps the same layout.
file(RELATIVE_PATH KL80X_POSTGRESQL_MODULE_RELATIVE_DIR ${CMAKE_INSTALL_FULL_BINDIR}
  ${CMAKE_INSTALL_PREFIX}/${KL80X_POSTGRESQL_MODULE_DIR})

# kl80x_postgresql_module_beside(TARGET...): a copy of the module in the build folder of the
# calling directory, where TARGET... (defined there) are written, made before them.
function(kl80x_postgresql_module_beside)
  if(NOT TARGET kl80x_postgresql)
    return()
  endif()
  string(MD5 key ${CMAKE_CURRENT_BINARY_DIR})
  set(copy kl80x_postgresql_beside_${key})
  if(NOT TARGET ${copy})
    set(file ${CMAKE_CURRENT_BINARY_DIR}/$<TARGET_FILE_NAME:kl80x_postgresql>)
    add_custom_target(${copy}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kl80x_postgresql> ${file}
      DEPENDS kl80x_postgresql VERBATIM)
  endif()
  foreach(target IN LISTS ARGN)
    add_dependencies(${target} ${copy})
  endforeach()
endfunction()
