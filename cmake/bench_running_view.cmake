# The page's processor use while the real window shows a running clone (run by hand: make bench).
tarnwell_benchmark(bench_running_view ${CMAKE_CURRENT_SOURCE_DIR}/bench/bench_running_view.cpp)
add_dependencies(bench_running_view tarnwell tarnwell-e2e-clone-driver)
