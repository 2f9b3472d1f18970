# tarnwell-harness: the real start-up behind the headless shell, for integration and browser
# tests (tests/support/harness).
add_executable(tarnwell-harness ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/harness/main.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/seams/operation_script.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/seams/scripted_run.cpp)
target_link_libraries(tarnwell-harness PRIVATE tarnwell_core)
if(TARGET tarnwell_integration_tests)
  add_dependencies(tarnwell_integration_tests tarnwell-harness)
endif()
