# Validation of a source of many objects, directly and through a tunnel (run by hand: make bench).
tarnwell_benchmark(bench_validation ${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_validation.cpp)
