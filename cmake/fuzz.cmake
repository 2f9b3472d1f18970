# Fuzz targets. With clang each is a libFuzzer program under the address and undefined-behaviour
# sanitizers, its code under test compiled into it so that coverage guides the search; with any
# other compiler the same target is a replayer of its seed corpus. CTest runs the corpus either
# way (label unit).
#
#   tarnwell_fuzz_target(NAME SOURCE file SOURCES code under test... CORPUS folders...)
function(tarnwell_fuzz_target name)
  cmake_parse_arguments(FUZZ "" "SOURCE" "SOURCES;CORPUS" ${ARGN})
  add_executable(${name} ${FUZZ_SOURCE} ${FUZZ_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    add_test(NAME ${name}_corpus COMMAND ${name} -runs=0 ${FUZZ_CORPUS})
  else()
    target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    add_test(NAME ${name}_corpus COMMAND ${name} ${FUZZ_CORPUS})
  endif()
  set_tests_properties(${name}_corpus PROPERTIES LABELS unit)
endfunction()

tarnwell_fuzz_target(sql_guard_fuzz
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/sql_guard_fuzz.cpp
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/services/sql_guard/splitter.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/services/sql_guard/tokenizer.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/services/sql_guard/client_charsets.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/services/sql_guard/normalizer.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/services/sql_guard/policy_context.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/services/sql_guard/rule_helpers.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/services/sql_guard/routine_body.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/services/sql_guard/rules.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/services/sql_guard/source_names.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/services/sql_guard/sql_guard.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/util/format.cpp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/corpus/sql_guard
         ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/sql_guard)
