# Installs the device access library as a package, as hidapi and libusb do: its headers, the
# static libraries it needs, a CMake package (find_package(kl80x) gives kl80x::bridgelib) and a
# pkg-config file (kl80x-bridgelib). Everything is in the "bridgelib" component, so that
# `cmake --install BUILD --component bridgelib` installs only the library.
include(CMakePackageConfigHelpers)

set(kl80x_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kl80x)

install(TARGETS kl80x_bridgelib kl80x_port kl80x_platform kl80x_config kl80x_log kl80x_bytes kl80x_version
  EXPORT kl80x-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT bridgelib
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT bridgelib)
install(EXPORT kl80x-targets NAMESPACE kl80x:: DESTINATION ${kl80x_package_dir}
  COMPONENT bridgelib)

configure_package_config_file(cmake/kl80x-config.cmake.in
  ${PROJECT_BINARY_DIR}/package/kl80x-config.cmake INSTALL_DESTINATION ${kl80x_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/kl80x-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/kl80x-config.cmake
  ${PROJECT_BINARY_DIR}/package/kl80x-config-version.cmake
  DESTINATION ${kl80x_package_dir} COMPONENT bridgelib)

# The .pc file finds its prefix from its own place, so that the installed tree can be moved.
file(RELATIVE_PATH KL80X_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KL80X_PC_PREFIX "${KL80X_PC_PREFIX}")
set(KL80X_PC_PLATFORM_LIBS "-lkl80x_port -lkl80x_platform")
if(WIN32)
  string(APPEND KL80X_PC_PLATFORM_LIBS " -lsetupapi")
endif()
configure_file(cmake/kl80x-bridgelib.pc.in ${PROJECT_BINARY_DIR}/package/kl80x-bridgelib.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/kl80x-bridgelib.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT bridgelib)
