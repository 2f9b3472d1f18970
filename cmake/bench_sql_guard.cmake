# The splitter and import policy throughput benchmark (`make bench`).
tarnwell_benchmark(sql_guard_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/sql_guard_bench.cpp)
