# SPDX-License-Identifier: MIT
add_executable(kl80x_bench_logger ${CMAKE_CURRENT_LIST_DIR}/logger.cpp)
target_link_libraries(kl80x_bench_logger PRIVATE kl80x_log kl80x_test_support benchmark::benchmark)
