# SPDX-License-Identifier: MIT
add_executable(kl80x_bench_library ${CMAKE_CURRENT_LIST_DIR}/library.cpp)
target_link_libraries(kl80x_bench_library PRIVATE kl80x_bridgelib kl80x_port kl80x_fake_port kl80x_config
  benchmark::benchmark benchmark::benchmark_main)
