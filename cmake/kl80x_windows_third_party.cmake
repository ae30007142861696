# SPDX-License-Identifier: MIT
# The Windows build's third-party pieces, from the folder that scripts/windows-third-party.sh
# fills: CLI11's and nlohmann-json's headers, SQLite compiled here from its amalgamation, and a
# static libpq. They take the names that the Linux build's find_package gives them, so the
# targets that use them read the same on both. Without the folder, the programs of the
# production line (kl80x-cli and its library) are left out of the Windows build.
set(KL80X_WIN_THIRD_PARTY "" CACHE PATH "Folder of the Windows third-party pieces")
if(NOT KL80X_WIN_THIRD_PARTY)
  message(STATUS "KL80X_WIN_THIRD_PARTY not set: kl80x-cli is not built for Windows")
  return()
endif()
set(tp ${KL80X_WIN_THIRD_PARTY})
foreach(required include/CLI/CLI.hpp include/nlohmann/json.hpp sqlite/sqlite3.c
    libpq/lib/libpq_static.a)
  if(NOT EXISTS ${tp}/${required})
    message(FATAL_ERROR "${tp}/${required} is missing: run scripts/windows-third-party.sh ${tp}")
  endif()
endforeach()

add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${tp}/include)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${tp}/include)

# Built in this tree, so that it takes the toolchain's flags; its warnings are not ours.
enable_language(C)
add_library(kl80x_sqlite3 STATIC ${tp}/sqlite/sqlite3.c)
target_include_directories(kl80x_sqlite3 SYSTEM INTERFACE ${tp}/sqlite)
target_compile_definitions(kl80x_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_DQS=0)
target_compile_options(kl80x_sqlite3 PRIVATE -w -g0)
add_library(SQLite::SQLite3 ALIAS kl80x_sqlite3)

add_library(PostgreSQL::PostgreSQL STATIC IMPORTED GLOBAL)
set_target_properties(PostgreSQL::PostgreSQL PROPERTIES
  IMPORTED_LOCATION ${tp}/libpq/lib/libpq_static.a
  INTERFACE_INCLUDE_DIRECTORIES ${tp}/libpq/include
  INTERFACE_LINK_LIBRARIES
    "${tp}/libpq/lib/libpgcommon_shlib.a;${tp}/libpq/lib/libpgport_shlib.a;ws2_32;secur32;shell32")
