# SPDX-License-Identifier: MIT
# The dashboard's JSON on a trail of 100,000 attempts, on SQLite and PostgreSQL.
if(TARGET kl80x_dashboard_core AND TARGET kl80x_test_postgres)
  add_executable(kl80x_bench_dashboard ${CMAKE_CURRENT_LIST_DIR}/dashboard.cpp)
  target_link_libraries(kl80x_bench_dashboard PRIVATE kl80x_dashboard_core kl80x_production
    kl80x_test_support kl80x_test_postgres SQLite::SQLite3 PostgreSQL::PostgreSQL
    benchmark::benchmark)
endif()
