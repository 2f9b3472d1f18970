# Import speed against the mariadb client reading the same export (run by hand: make bench).
tarnwell_benchmark(bench_import ${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_import.cpp)
