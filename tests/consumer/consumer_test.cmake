# SPDX-License-Identifier: MIT
# Installs the library's two components of the build BUILD_DIR into a fresh prefix under
# WORK_DIR, then configures, builds and runs the consumer project against it, once found with
# find_package and once with pkg-config, each linking the shared library, and once linking the
# static archive.
# With PREFIX set, it uses that installed prefix instead (the installed -dev package: /usr).
# Run with cmake -P; any failing step fails the test.
foreach(var WORK_DIR SOURCE_DIR GENERATOR EXPECTED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "consumer_test: ${var} is not set")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
if(DEFINED PREFIX)
  set(prefix ${PREFIX})
else()
  if(NOT DEFINED BUILD_DIR)
    message(FATAL_ERROR "consumer_test: BUILD_DIR or PREFIX must be set")
  endif()
  set(prefix ${WORK_DIR}/prefix)
  foreach(component bridgelib bridgelib-dev)
    run("install ${component}" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
      --component ${component})
  endforeach()
endif()
# The library's device folder: a private one of this run, so that nothing is made elsewhere.
set(ENV{ZEBL_DEVICE_DIR} ${WORK_DIR}/devices)
file(MAKE_DIRECTORY $ENV{ZEBL_DEVICE_DIR})
file(CHMOD $ENV{ZEBL_DEVICE_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
find_program(readelf readelf REQUIRED)

set(compiler_option)
if(DEFINED CXX_COMPILER)
  set(compiler_option -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
foreach(method package pkgconfig static)
  set(build ${WORK_DIR}/build-${method})
  set(use_pkgconfig OFF)
  set(use_static OFF)
  if(method STREQUAL "pkgconfig")
    set(use_pkgconfig ON)
  elseif(method STREQUAL "static")
    set(use_static ON)
  endif()
  # PKG_CONFIG_PATH for pkg-config; CMAKE_PREFIX_PATH for find_package. Only the prefix is
  # searched either way (for /usr, the system's own folders).
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  if(NOT DEFINED PREFIX)
    set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/lib/pkgconfig)
  endif()
  run("configure (${method})" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
    ${compiler_option} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}" -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DKL80X_CONSUMER_PKGCONFIG=${use_pkgconfig}
    -DKL80X_CONSUMER_STATIC=${use_static})
  run("build (${method})" ${CMAKE_COMMAND} --build ${build})
  run("read the needed libraries (${method})" ${readelf} -d ${build}/kl80x_consumer)
  # The shared builds need the shared library; the static one must not.
  if(use_static AND run_output MATCHES "libkl80x-bridgelib")
    message(FATAL_ERROR "consumer (static) still needs the shared library:\n${run_output}")
  elseif(NOT use_static AND NOT run_output MATCHES "\\[libkl80x-bridgelib\\.so\\.1\\]")
    message(FATAL_ERROR "consumer (${method}) does not link libkl80x-bridgelib.so.1:\n${run_output}")
  endif()
  run("run (${method})" ${build}/kl80x_consumer)
  if(NOT run_output MATCHES "${EXPECTED}")
    message(FATAL_ERROR "consumer (${method}) printed \"${run_output}\", not \"${EXPECTED}\"")
  endif()
  message(STATUS "${method}: ${run_output}")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
