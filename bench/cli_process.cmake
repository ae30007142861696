# SPDX-License-Identifier: MIT
# One kl80x-cli process from start to exit beside a C++ hello, bare and with SQLite: the same
# source is the benchmark and both hello programs.
if(TARGET kl80x-emulator AND TARGET kl80x-cli)
  set(cli_process_source ${CMAKE_CURRENT_LIST_DIR}/cli_process.cpp)
  add_executable(kl80x_bench_hello ${cli_process_source})
  target_compile_definitions(kl80x_bench_hello PRIVATE KL80X_BENCH_HELLO)
  add_executable(kl80x_bench_hello_sqlite ${cli_process_source})
  target_compile_definitions(kl80x_bench_hello_sqlite PRIVATE KL80X_BENCH_HELLO
    KL80X_BENCH_HELLO_SQLITE)
  target_link_libraries(kl80x_bench_hello_sqlite PRIVATE SQLite::SQLite3)

  add_executable(kl80x_bench_cli_process ${cli_process_source})
  target_link_libraries(kl80x_bench_cli_process PRIVATE kl80x_test_support benchmark::benchmark)
  target_compile_definitions(kl80x_bench_cli_process PRIVATE
    KL80X_CLI_PATH="$<TARGET_FILE:kl80x-cli>"
    KL80X_BENCH_HELLO_PATH="$<TARGET_FILE:kl80x_bench_hello>"
    KL80X_BENCH_HELLO_SQLITE_PATH="$<TARGET_FILE:kl80x_bench_hello_sqlite>")
  add_dependencies(kl80x_bench_cli_process kl80x-cli kl80x-emulator kl80x_bench_hello
    kl80x_bench_hello_sqlite)
endif()
