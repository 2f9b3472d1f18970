// src/README.md is the module map: a row per folder (or group of files) saying what it holds and
// what it may include. These tests hold the map to the tree, so that a new header or a new include
// that the map does not tell of turns the unit tests red instead of leaving the map behind.
#include "file_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = fs::path(TARNWELL_SOURCE_DIR) / "src";

// Included from anywhere below app/, as the map's introduction says; they have no row.
const std::set<std::string> kEverywhere = {"error.h", "app_context.h"};

struct Row {
  std::string name;  // "app/", "main.cpp" or "services/credential_store.*"
  std::string holds;
  std::string may_include;
};

std::string trim(const std::string& text) {
  auto begin = text.find_first_not_of(" \t");
  auto end = text.find_last_not_of(" \t\r");
  return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

std::vector<std::string> backticked(const std::string& text) {
  std::vector<std::string> names;
  static const std::regex quoted("`([^`]+)`");
  for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

// Letters and digits only, lower case: "SHA-256" names sha256.h, "user folders" user_folders.h.
std::string squeezed(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
  }
  return out;
}

class ModuleMap {
 public:
  explicit ModuleMap(const std::string& readme) {
    std::istringstream lines(readme);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("| `")) continue;
      std::vector<std::string> cells;
      std::istringstream parts(line.substr(1));
      for (std::string cell; std::getline(parts, cell, '|');) cells.push_back(trim(cell));
      if (cells.size() < 3) continue;
      std::string name = cells[0];
      name.erase(std::remove(name.begin(), name.end(), '`'), name.end());
      rows_.push_back({name, cells[1], cells[2]});
    }
  }

  const std::vector<Row>& rows() const { return rows_; }

  // The row a path under src/ belongs to: its own file row, its group, else its deepest folder.
  std::optional<size_t> row_of(const std::string& path) const {
    std::optional<size_t> best;
    const std::string stem = (fs::path(path).parent_path() / fs::path(path).stem()).string();
    for (size_t i = 0; i < rows_.size(); ++i) {
      const std::string& name = rows_[i].name;
      if (name == path || (name.ends_with(".*") && name.substr(0, name.size() - 2) == stem)) {
        return i;
      }
      if (name.ends_with("/") && path.starts_with(name) &&
          (!best || name.size() > rows_[*best].name.size())) {
        best = i;
      }
    }
    return best;
  }

  // The rows that row `i` may include, read from its last column; `problems` gets names that
  // match no row.
  std::set<size_t> allowed(size_t i, std::vector<std::string>& problems) const {
    const std::string& column = rows_[i].may_include;
    std::set<size_t> named;
    for (const std::string& name : backticked(column)) {
      if (kEverywhere.contains(name)) continue;
      bool found = false;
      for (size_t j = 0; j < rows_.size(); ++j) {
        // A folder names the rows of its subfolders too ("services/").
        if (name.ends_with("/") ? rows_[j].name.starts_with(name) : row_of(name) == j) {
          named.insert(j);
          found = true;
        }
      }
      if (!found)
        problems.push_back("the row of " + rows_[i].name + " names " + name + ", which has no row");
    }
    std::set<size_t> out = named;
    auto below = [&](size_t from) {
      for (size_t j = from + 1; j < rows_.size(); ++j) out.insert(j);
    };
    if (column.find("everything below") != std::string::npos) below(i);
    if (column.find("lower folders") != std::string::npos)
      below(named.empty() ? i : *named.rbegin());
    if (column.find("what they may include") != std::string::npos) {
      for (size_t j : named) {
        if (j > i) out.merge(allowed(j, problems));
      }
    }
    return out;
  }

 private:
  std::vector<Row> rows_;
};

// Every source file under src/, as its path relative to src/.
std::vector<std::string> source_files() {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kSource)) {
    const std::string extension = entry.path().extension().string();
    if (entry.is_regular_file() &&
        (extension == ".h" || extension == ".cpp" || extension == ".c")) {
      files.push_back(fs::relative(entry.path(), kSource).string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> includes_of(const std::string& file) {
  std::vector<std::string> includes;
  std::istringstream lines(testing::read_file_bytes((kSource / file).string()));
  static const std::regex include(R"(^\s*#\s*include\s+"([^"]+)\")");
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, match, include)) includes.push_back(match[1]);
  }
  return includes;
}

std::string listed(const std::vector<std::string>& problems) {
  std::string text;
  for (const std::string& problem : problems) text += "\n  " + problem;
  return text;
}

class ModuleMapTest : public ::testing::Test {
 protected:
  ModuleMap map{testing::read_file_bytes((kSource / "README.md").string())};
};

TEST_F(ModuleMapTest, EverySourceFileHasARowAndEveryHeaderIsNamedInIt) {
  ASSERT_FALSE(map.rows().empty());
  std::vector<std::string> problems;
  for (const std::string& file : source_files()) {
    if (kEverywhere.contains(fs::path(file).replace_extension(".h").string())) continue;
    auto row = map.row_of(file);
    if (!row) {
      problems.push_back(file + " has no row");
      continue;
    }
    const Row& r = map.rows()[*row];
    const std::string stem = fs::path(file).stem().string();
    if (file.ends_with(".h") && r.name.ends_with("/") &&
        squeezed(r.holds).find(squeezed(stem)) == std::string::npos) {
      problems.push_back("the row of " + r.name + " does not name " + file);
    }
  }
  EXPECT_TRUE(problems.empty()) << listed(problems);
}

TEST_F(ModuleMapTest, EveryIncludeIsOneItsRowAllows) {
  std::vector<std::string> problems;
  for (const std::string& file : source_files()) {
    auto from = map.row_of(file);
    if (!from) continue;  // reported by the test above
    const std::set<size_t> allowed = map.allowed(*from, problems);
    for (const std::string& include : includes_of(file)) {
      if (kEverywhere.contains(include) || !fs::exists(kSource / include)) continue;
      auto to = map.row_of(include);
      if (!to || to == from) continue;
      const std::string what = file + " includes " + include + " (" + map.rows()[*to].name + ")";
      if (*to < *from) {
        problems.push_back(what + ", which the map lists above " + map.rows()[*from].name);
      } else if (!allowed.contains(*to)) {
        problems.push_back(what + ", which the row of " + map.rows()[*from].name +
                           " does not allow");
      }
    }
  }
  std::sort(problems.begin(), problems.end());
  problems.erase(std::unique(problems.begin(), problems.end()), problems.end());
  EXPECT_TRUE(problems.empty()) << listed(problems);
}

// A module is a header with its source; inside a folder the map allows any include, so only
// this tells when two modules come to depend on each other, through their sources too.
std::vector<std::vector<std::string>> module_circles() {
  std::map<std::string, std::set<std::string>> uses;
  for (const std::string& file : source_files()) {
    const std::string from = fs::path(file).replace_extension().string();
    uses[from];
    for (const std::string& include : includes_of(file)) {
      if (!fs::exists(kSource / include)) continue;
      const std::string to = fs::path(include).replace_extension().string();
      if (to != from) uses[from].insert(to);
    }
  }
  // Tarjan's strongly connected components; each of more than one module is a circle.
  std::map<std::string, int> index;
  std::map<std::string, int> low;
  std::vector<std::string> stack;
  std::set<std::string> on_stack;
  std::vector<std::vector<std::string>> circles;
  int next = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& module) {
    index[module] = low[module] = next++;
    stack.push_back(module);
    on_stack.insert(module);
    for (const std::string& used : uses[module]) {
      if (!index.contains(used)) {
        visit(used);
        low[module] = std::min(low[module], low[used]);
      } else if (on_stack.contains(used)) {
        low[module] = std::min(low[module], index[used]);
      }
    }
    if (low[module] != index[module]) return;
    std::vector<std::string> component;
    std::string popped;
    do {
      popped = stack.back();
      stack.pop_back();
      on_stack.erase(popped);
      component.push_back(popped);
    } while (popped != module);
    if (component.size() < 2) return;
    std::sort(component.begin(), component.end());
    circles.push_back(std::move(component));
  };
  for (const auto& [module, _] : uses) {
    if (!index.contains(module)) visit(module);
  }
  std::sort(circles.begin(), circles.end());
  return circles;
}

TEST(ModuleCircles, NoModulesIncludeEachOther) {
  std::vector<std::string> problems;
  for (const auto& circle : module_circles()) {
    std::string text;
    for (const std::string& module : circle) text += (text.empty() ? "" : " <-> ") + module;
    problems.push_back(text);
  }
  EXPECT_TRUE(problems.empty()) << listed(problems);
}

}  // namespace
}  // namespace tarnwell
