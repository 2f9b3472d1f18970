# The window probes: the real start-up with an observer of the page, for the window tests.
set(TARNWELL_PROBE_PAGE ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/e2e_probe/page.cpp)
set(TARNWELL_PROBED_APP ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/e2e_probe/probed_app.cpp)
add_executable(tarnwell-e2e-probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/e2e_probe/main.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/seams/operation_script.cpp
               ${TARNWELL_PROBE_PAGE} ${TARNWELL_PROBED_APP})
target_link_libraries(tarnwell-e2e-probe PRIVATE tarnwell_core)
add_executable(tarnwell-e2e-origin-probe
               ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/e2e_origin_probe/main.cpp
               ${TARNWELL_PROBE_PAGE})
target_link_libraries(tarnwell-e2e-origin-probe PRIVATE tarnwell_core)
add_executable(tarnwell-e2e-stress-probe
               ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/e2e_stress_probe/main.cpp
               ${TARNWELL_PROBE_PAGE} ${TARNWELL_PROBED_APP})
target_link_libraries(tarnwell-e2e-stress-probe PRIVATE tarnwell_core)
if(TARGET tarnwell_e2e_tests)
  # The tests of the message dialogs find them on screen as the probes do.
  target_sources(tarnwell_e2e_tests PRIVATE ${TARNWELL_PROBE_PAGE})
  add_dependencies(tarnwell_e2e_tests tarnwell-e2e-probe tarnwell-e2e-origin-probe
                   tarnwell-e2e-stress-probe tarnwell)
endif()
# GTK modules the real tarnwell loads from GTK_MODULES, each driving its page: one walks a clone
# through it, one opens the profile editor for a test that types and clicks through the display's
# test extension.
function(tarnwell_gtk_module name dir)
  add_library(${name} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/${dir}/module.cpp
              ${TARNWELL_PROBE_PAGE})
  target_link_libraries(${name} PRIVATE PkgConfig::DEPS nlohmann_json::nlohmann_json)
  set_target_properties(${name} PROPERTIES PREFIX "")
  if(TARGET tarnwell_e2e_tests)
    add_dependencies(tarnwell_e2e_tests ${name})
  endif()
endfunction()
tarnwell_gtk_module(tarnwell-e2e-clone-driver e2e_clone_driver)
tarnwell_gtk_module(tarnwell-e2e-typing-driver e2e_typing_driver)
if(TARGET tarnwell_e2e_tests)
  pkg_check_modules(XTEST REQUIRED IMPORTED_TARGET xtst x11)
  target_link_libraries(tarnwell_e2e_tests PRIVATE PkgConfig::XTEST)
endif()
