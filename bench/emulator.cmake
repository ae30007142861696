# SPDX-License-Identifier: MIT
# The library through the emulator beside bare round trips, and device-list refreshes swept
# over 1 to 1024 bridges.
add_executable(kl80x_bench_emulator ${CMAKE_CURRENT_LIST_DIR}/emulator.cpp)
target_link_libraries(kl80x_bench_emulator PRIVATE kl80x_bridgelib kl80x_port kl80x_test_support
  benchmark::benchmark)
add_dependencies(kl80x_bench_emulator kl80x-emulator)
