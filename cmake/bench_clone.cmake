# The whole verified clone against the unverified dump-and-pipe (run by hand: make bench).
tarnwell_benchmark(bench_clone ${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_clone.cpp)
