# What the check of what the dump cannot carry adds to a validation (run by hand: make bench).
tarnwell_benchmark(bench_dump_fidelity ${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_dump_fidelity.cpp)
