# SPDX-License-Identifier: MIT
# The command line's read and verified write through the emulator, beside its restart time.
if(TARGET kl80x-emulator AND TARGET kl80x_cli_core)
  add_executable(kl80x_bench_cli ${CMAKE_CURRENT_LIST_DIR}/cli.cpp)
  target_link_libraries(kl80x_bench_cli PRIVATE kl80x_cli_core kl80x_bridgelib kl80x_port
    kl80x_test_support benchmark::benchmark)
  add_dependencies(kl80x_bench_cli kl80x-emulator)
endif()
