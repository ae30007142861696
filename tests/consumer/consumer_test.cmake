# Installs the library component of the build BUILD_DIR into a fresh prefix under WORK_DIR,
# then configures, builds and runs the consumer project against it, once found with
# find_package and once with pkg-config. Run with cmake -P; any failing step fails the test.
foreach(var BUILD_DIR WORK_DIR SOURCE_DIR CXX_COMPILER GENERATOR EXPECTED)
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
set(prefix ${WORK_DIR}/prefix)
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component bridgelib)

foreach(method package pkgconfig)
  set(build ${WORK_DIR}/build-${method})
  set(use_pkgconfig OFF)
  if(method STREQUAL "pkgconfig")
    set(use_pkgconfig ON)
  endif()
  # PKG_CONFIG_PATH for pkg-config; CMAKE_PREFIX_PATH for find_package. Only the fresh prefix
  # is searched either way.
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/lib/pkgconfig)
  run("configure (${method})" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}" -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DKL80X_CONSUMER_PKGCONFIG=${use_pkgconfig})
  run("build (${method})" ${CMAKE_COMMAND} --build ${build})
  run("run (${method})" ${build}/kl80x_consumer)
  if(NOT run_output MATCHES "${EXPECTED}")
    message(FATAL_ERROR "consumer (${method}) printed \"${run_output}\", not \"${EXPECTED}\"")
  endif()
  message(STATUS "${method}: ${run_output}")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
