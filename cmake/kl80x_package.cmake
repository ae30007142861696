# SPDX-License-Identifier: MIT
# What the install puts on a machine, in components that CPack turns into Debian packages
# (`cpack -G DEB` in the build folder):
#
#   programmer     kl80x-programmer        the window, desktop entry, icons, AppStream metainfo
#   cli            kl80x-cli               the command-line programmer, bash completion
#   emulator       kl80x-emulator          the bridge emulator
#   dashboard      kl80x-dashboard         the production trail as a web page
#   postgresql     kl80x-postgresql        the PostgreSQL store module of the CLI and dashboard,
#                                          the only part that links libpq
#   bridgelib      libkl80x-bridgelib1     the shared library libkl80x-bridgelib.so.1
#   bridgelib-dev  libkl80x-bridgelib-dev  xq.h and the record header, the static library, the
#                                          CMake package (find_package(kl80x)) and the .pc
#
# Every program's component also holds its man page (cmake/ManPage.cmake). Every package carries
# the licence and notice as its copyright file and a changelog. The package version is the
# project's version; the shared library's interface version that XQ_GetLibraryVersion reports is
# the chip library's own number and does not follow it.
include(CMakePackageConfigHelpers)

# The Windows build is statically linked and installs nothing.
if(WIN32)
  return()
endif()

set(kl80x_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kl80x)
# Where the project is published: the packages' and the metainfo's homepage, the screenshot's host.
set(KL80X_HOMEPAGE "https://github.com/kl80x/kl80x")
set(kl80x_package_build ${PROJECT_BINARY_DIR}/package)

# The release date of this version, from CHANGELOG.md: the Debian changelogs and the AppStream
# releases come from it, and a version without its entry there stops the configure.
file(READ ${PROJECT_SOURCE_DIR}/CHANGELOG.md kl80x_changelog)
string(REGEX MATCHALL "\n## \\[[0-9]+\\.[0-9]+\\.[0-9]+\\] - [0-9]+-[0-9]+-[0-9]+" kl80x_releases
  "${kl80x_changelog}")
set(KL80X_RELEASE_DATE "")
set(KL80X_METAINFO_RELEASES "")
foreach(release IN LISTS kl80x_releases)
  string(REGEX REPLACE ".*\\[([^]]+)\\] - ([0-9-]+)" "\\1;\\2" release "${release}")
  list(GET release 0 release_version)
  list(GET release 1 release_date)
  if(release_version VERSION_EQUAL PROJECT_VERSION)
    set(KL80X_RELEASE_DATE ${release_date})
  endif()
  string(APPEND KL80X_METAINFO_RELEASES
    "    <release version=\"${release_version}\" date=\"${release_date}\"/>\n")
endforeach()
if(NOT KL80X_RELEASE_DATE)
  message(FATAL_ERROR "CHANGELOG.md has no \"## [${PROJECT_VERSION}] - YYYY-MM-DD\" entry for the "
    "project's version")
endif()
string(REGEX REPLACE "\n$" "" KL80X_METAINFO_RELEASES "${KL80X_METAINFO_RELEASES}")

# ---- The library: shared for programs, static and headers for building against it ------------

install(TARGETS kl80x_bridgelib_shared EXPORT kl80x-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT bridgelib
    NAMELINK_COMPONENT bridgelib-dev
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT bridgelib-dev)
install(EXPORT kl80x-targets NAMESPACE kl80x:: DESTINATION ${kl80x_package_dir}
  COMPONENT bridgelib-dev)

# kl80x_static_closure(OUT TARGET...): the project's static libraries that TARGET... link, directly
# or through others, found from the link properties, so that a library added below the device
# access library is taken in without a list to update.
function(kl80x_static_closure out)
  set(found)
  set(seen)
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item MATCHES "\\$<" OR NOT TARGET ${item})
      continue()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    get_target_property(imported ${item} IMPORTED)
    if(item IN_LIST seen OR imported)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(type ${item} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND found ${item})
    endif()
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(links ${item} ${property})
      if(links)
        list(APPEND queue ${links})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# What the shared library takes in is compiled for a shared object, with hidden names.
kl80x_static_closure(kl80x_shared_parts kl80x_bridgelib_shared)
set_target_properties(${kl80x_shared_parts} PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# The static library of the -dev package: the library and everything it takes in, in one archive
# under the same name, so that `pkg-config --static` and -static links find one file.
kl80x_static_closure(kl80x_static_parts kl80x_bridgelib)
set(kl80x_archive_objects)
foreach(part IN LISTS kl80x_static_parts)
  list(APPEND kl80x_archive_objects $<TARGET_OBJECTS:${part}>)
endforeach()
add_library(kl80x_bridgelib_archive STATIC ${kl80x_archive_objects})
set_target_properties(kl80x_bridgelib_archive PROPERTIES OUTPUT_NAME kl80x-bridgelib
  ARCHIVE_OUTPUT_DIRECTORY ${kl80x_package_build})
install(TARGETS kl80x_bridgelib_archive ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  COMPONENT bridgelib-dev)

configure_package_config_file(cmake/kl80x-config.cmake.in
  ${kl80x_package_build}/kl80x-config.cmake INSTALL_DESTINATION ${kl80x_package_dir})
write_basic_package_version_file(${kl80x_package_build}/kl80x-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${kl80x_package_build}/kl80x-config.cmake
  ${kl80x_package_build}/kl80x-config-version.cmake
  DESTINATION ${kl80x_package_dir} COMPONENT bridgelib-dev)

# The .pc file finds its prefix from its own place, so that the installed tree can be moved.
file(RELATIVE_PATH KL80X_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KL80X_PC_PREFIX "${KL80X_PC_PREFIX}")
configure_file(cmake/kl80x-bridgelib.pc.in ${kl80x_package_build}/kl80x-bridgelib.pc @ONLY)
install(FILES ${kl80x_package_build}/kl80x-bridgelib.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT bridgelib-dev)

# ---- What the programs bring besides themselves --------------------------------------------

# The command line's bash completion, when the tree has one (it lives with the CLI); a build
# looks again whether it has appeared.
file(GLOB kl80x_cli_completion CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/cli/completion/kl80x-cli.bash)
if(kl80x_cli_completion AND TARGET kl80x-cli)
  install(FILES ${kl80x_cli_completion} RENAME kl80x-cli
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT cli)
endif()

# The window's AppStream metainfo, with its releases from CHANGELOG.md.
if(TARGET kl80x-programmer)
  set(KL80X_METAINFO ${kl80x_package_build}/io.github.kl80x.programmer.metainfo.xml)
  configure_file(app/resources/io.github.kl80x.programmer.metainfo.xml.in ${KL80X_METAINFO}
    @ONLY)
  install(FILES ${KL80X_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
    COMPONENT programmer)
endif()

# ---- Debian packages --------------------------------------------------------------------------

set(kl80x_components bridgelib bridgelib-dev)
foreach(program_component kl80x-programmer:programmer kl80x-cli:cli kl80x-emulator:emulator
    kl80x-dashboard:dashboard kl80x_postgresql:postgresql)
  string(REPLACE ":" ";" program_component ${program_component})
  list(GET program_component 0 program)
  list(GET program_component 1 component)
  if(TARGET ${program})
    list(APPEND kl80x_components ${component})
  endif()
endforeach()

# Each package's copyright file (the licence and what is linked in) and changelog, both as Debian
# wants them: /usr/share/doc/PACKAGE/copyright and changelog.gz (gzip -9n, so that the packages
# are reproducible).
find_program(KL80X_GZIP gzip REQUIRED)
set(KL80X_DEBIAN_MAINTAINER "kl80x authors <kl80x@users.noreply.github.com>")
execute_process(COMMAND date -u -R -d "${KL80X_RELEASE_DATE} 12:00:00"
  OUTPUT_VARIABLE KL80X_DEBIAN_DATE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(kl80x_doc_build ${kl80x_package_build}/doc)
file(MAKE_DIRECTORY ${kl80x_doc_build})
set(kl80x_changelogs)
foreach(component IN LISTS kl80x_components)
  set(deb_name_programmer kl80x-programmer)
  set(deb_name_cli kl80x-cli)
  set(deb_name_emulator kl80x-emulator)
  set(deb_name_dashboard kl80x-dashboard)
  set(deb_name_postgresql kl80x-postgresql)
  set(deb_name_bridgelib libkl80x-bridgelib1)
  set(deb_name_bridgelib-dev libkl80x-bridgelib-dev)
  set(deb ${deb_name_${component}})
  set(KL80X_DEBIAN_PACKAGE ${deb})
  configure_file(cmake/debian/copyright.in ${kl80x_doc_build}/${deb}/copyright @ONLY)
  configure_file(cmake/debian/changelog.in ${kl80x_doc_build}/${deb}/changelog @ONLY)
  add_custom_command(OUTPUT ${kl80x_doc_build}/${deb}/changelog.gz
    COMMAND ${KL80X_GZIP} -9nkf ${kl80x_doc_build}/${deb}/changelog
    DEPENDS ${kl80x_doc_build}/${deb}/changelog VERBATIM)
  list(APPEND kl80x_changelogs ${kl80x_doc_build}/${deb}/changelog.gz)
  install(FILES ${kl80x_doc_build}/${deb}/copyright ${kl80x_doc_build}/${deb}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${deb} COMPONENT ${component})
endforeach()
add_custom_target(kl80x_package_docs ALL DEPENDS ${kl80x_changelogs})

set(CPACK_PACKAGE_NAME kl80x)
set(CPACK_PACKAGE_VENDOR "kl80x authors")
set(CPACK_PACKAGE_CONTACT "${KL80X_DEBIAN_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# CPack would put the project-wide summary (CPACK_PACKAGE_DESCRIPTION_SUMMARY, by default
# project()'s DESCRIPTION) in front of each package's description below, so that every package
# had the same synopsis. The file read when cpack runs clears it, and each package's own first
# line is its synopsis.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/kl80x_cpack_options.cmake)
set(CPACK_PACKAGE_HOMEPAGE_URL "${KL80X_HOMEPAGE}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL ${kl80x_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KL80X_DEBIAN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs link (libsqlite3, libpq, Qt for the window) become each
# package's Depends through dpkg-shlibdeps; kl80x-cli's QR encoder, loaded only for labels, is
# added by cli/ to its Depends.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for the package that holds a shared library (only libkl80x-bridgelib1 does), so
# that programs built against it depend on this version or a newer one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Dependencies between the packages (the -dev package on its library) as component dependencies.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_PROGRAMMER_PACKAGE_NAME kl80x-programmer)
set(CPACK_DEBIAN_PROGRAMMER_DESCRIPTION "KL80X bridge configuration programmer (window)
Reads, edits, writes and erases the 152-byte persistent configuration record
of KL800 and KL801 USB 3.0-to-FIFO bridge chips in one window: a form with
every field, Read, Write and Erase, Help, Randomize and an output pane, with
a timestamped log file in the current directory.")
set(CPACK_DEBIAN_PROGRAMMER_PACKAGE_SUGGESTS "kl80x-emulator")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME kl80x-cli)
set(CPACK_DEBIAN_CLI_DESCRIPTION "KL80X bridge configuration programmer (command line)
Lists KL800 and KL801 USB 3.0-to-FIFO bridges and reads, shows, compares,
writes, erases and restores their configuration from JSON, hex or binary
files, with a backup before every change and verification after the
bridge's restart. Production programming gives many bridges the same
configuration with serial numbers from a pattern, allocated and audited in
SQLite or PostgreSQL.")
get_property(kl80x_cli_depends GLOBAL PROPERTY KL80X_CLI_DEBIAN_DEPENDS)
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "${kl80x_cli_depends}")
set(CPACK_DEBIAN_CLI_PACKAGE_SUGGESTS "kl80x-emulator, kl80x-postgresql")

set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME kl80x-emulator)
set(CPACK_DEBIAN_EMULATOR_DESCRIPTION "KL80X bridge emulator
Stands in for the bridge driver and the KL800/KL801 chips: serves emulated
bridges on Unix-domain sockets in a private device directory, keeps their
configuration in flash files and behaves as the chip's firmware does, so
that the programmers run without hardware. Control commands inject faults,
unplug and plug bridges and dump their records.")

set(CPACK_DEBIAN_DASHBOARD_PACKAGE_NAME kl80x-dashboard)
set(CPACK_DEBIAN_DASHBOARD_DESCRIPTION "KL80X production trail dashboard
Serves the production trail that kl80x-cli program records in SQLite or
PostgreSQL, read-only, as live web pages and JSON for the people who run the
line: the newest attempts, the orders, one board and a search. Addresses
other than the local machine's need a token.")
set(CPACK_DEBIAN_DASHBOARD_PACKAGE_SUGGESTS "kl80x-postgresql")

set(CPACK_DEBIAN_POSTGRESQL_PACKAGE_NAME kl80x-postgresql)
set(CPACK_DEBIAN_POSTGRESQL_DESCRIPTION "KL80X production trail in PostgreSQL (store module)
The PostgreSQL store of kl80x-cli program and audit and of kl80x-dashboard,
for several stations that share one database: a module that the programs
load only when they are given a postgresql:// or postgres:// URL, so that
nothing else they do loads libpq.")
# The programs use a module of their own version only (they refuse another with a message):
# keep the packages of one version together.
set(CPACK_DEBIAN_POSTGRESQL_PACKAGE_ENHANCES "kl80x-cli, kl80x-dashboard")
set(CPACK_DEBIAN_POSTGRESQL_PACKAGE_BREAKS "kl80x-cli (<< ${PROJECT_VERSION}), \
kl80x-cli (>> ${PROJECT_VERSION}), kl80x-dashboard (<< ${PROJECT_VERSION}), \
kl80x-dashboard (>> ${PROJECT_VERSION})")

set(CPACK_DEBIAN_BRIDGELIB_PACKAGE_NAME libkl80x-bridgelib1)
set(CPACK_DEBIAN_BRIDGELIB_PACKAGE_SECTION libs)
# dpkg runs ldconfig once after the library is installed or removed (CPack's postinst and postrm
# call it as well).
set(CPACK_DEBIAN_BRIDGELIB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_BRIDGELIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_BRIDGELIB_DESCRIPTION "KL80X bridge device access library
The XQ_ entries for KL800 and KL801 USB 3.0-to-FIFO bridges: open a bridge
by serial number, description or position, read, write and erase its
configuration record, version queries and the device list. This package
holds the shared library.")

set(CPACK_DEBIAN_BRIDGELIB-DEV_PACKAGE_NAME libkl80x-bridgelib-dev)
set(CPACK_DEBIAN_BRIDGELIB-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_BRIDGELIB-DEV_DESCRIPTION "KL80X bridge device access library (development files)
The XQ_ entries for KL800 and KL801 USB 3.0-to-FIFO bridges. This package
holds the headers, the static library, the CMake package (find_package
kl80x gives kl80x::bridgelib) and the pkg-config module kl80x-bridgelib.")
# The headers and the library of one version (CPack writes "libkl80x-bridgelib1 (= VERSION)").
set(CPACK_COMPONENT_BRIDGELIB-DEV_DEPENDS bridgelib)

include(CPack)
