# Export throughput against the dump tool alone and against `| gzip -5` (run by hand: make bench).
tarnwell_benchmark(bench_export ${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_export.cpp)
