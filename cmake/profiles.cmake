# The credential-store tests need a start-up under a session bus of their own; libsecret binds
# one bus per process, so that case runs in this child program.
add_executable(tarnwell_credential_store_child tests/programs/credential_store_child.cpp)
target_link_libraries(tarnwell_credential_store_child PRIVATE tarnwell_core)
if(TARGET tarnwell_integration_tests)
  add_dependencies(tarnwell_integration_tests tarnwell_credential_store_child)
endif()
