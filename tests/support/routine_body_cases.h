// The table of stored program bodies in tests/fixtures/sql_guard/routine_bodies.txt, which the
// policy's unit test and its check against the real server share.
#pragma once

#include "file_bytes.h"

#include <sstream>
#include <string>
#include <vector>

namespace tarnwell::testing {

struct RoutineBodyCase {
  std::string verdict;  // "allow", or the refusal's message
  std::string statement;
};

// The tables every case runs on.
inline const std::vector<std::string> kRoutineBodyTables = {
    "CREATE TABLE t (a INT)", "CREATE TABLE ev (id INT, `begin` INT, `end` INT)"};

inline std::vector<RoutineBodyCase> routine_body_cases() {
  std::istringstream in(read_file_bytes(std::string(TARNWELL_SOURCE_DIR) +
                                        "/tests/fixtures/sql_guard/routine_bodies.txt"));
  std::vector<RoutineBodyCase> cases;
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
    cases.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return cases;
}

}  // namespace tarnwell::testing
