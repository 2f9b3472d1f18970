# Peak memory and cancel of one huge statement in the import and the policy scan (make bench).
tarnwell_benchmark(bench_huge_statement ${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_huge_statement.cpp)
