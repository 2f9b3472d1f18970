# tarnwell-sleeper: a process that only waits, run under chosen names and command lines by the
# tests of the process look-up and the start-up recovery.
add_executable(tarnwell-sleeper ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/sleeper/main.cpp)
if(TARGET tarnwell_integration_tests)
  add_dependencies(tarnwell_integration_tests tarnwell-sleeper)
endif()

# tarnwell-handed-listener: a listening socket whose relay child answers while the process that
# listened execs a real server, for the locality tests.
add_executable(tarnwell-handed-listener
               ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/handed_listener/main.cpp)
if(TARGET tarnwell_integration_tests)
  add_dependencies(tarnwell_integration_tests tarnwell-handed-listener)
endif()
