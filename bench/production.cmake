# SPDX-License-Identifier: MIT
# Production programming: the cost of a serial on SQLite and PostgreSQL, and program --all with
# 32, 128 and 256 emulated bridges beside one.
if(TARGET kl80x_test_cli_station AND TARGET kl80x_test_postgres)
  add_executable(kl80x_bench_production ${CMAKE_CURRENT_LIST_DIR}/production.cpp)
  target_link_libraries(kl80x_bench_production PRIVATE kl80x_production kl80x_test_support
    kl80x_test_postgres kl80x_test_cli_station benchmark::benchmark)
  add_dependencies(kl80x_bench_production kl80x-emulator kl80x-cli)
endif()
