#include "services/clone/source_definitions.h"

#include "util/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

namespace tarnwell {

namespace {

// One kind of definition: how the server shows it, and where its answer holds the text and the
// sql_mode it was made under (absent: the dump's own) and the client character set (absent: the
// connection's); the connection collation follows the character set.
struct Shown {
  std::string_view kind;
  const char* statement;
  std::size_t text;
  std::optional<std::size_t> sql_mode;
  std::optional<std::size_t> charset;
};

constexpr Shown kTable{"table", "TABLE", 1, std::nullopt, std::nullopt};
constexpr Shown kView{"view", "VIEW", 1, std::nullopt, 2};
constexpr Shown kPrograms[] = {
    {"procedure", "PROCEDURE", 2, 1, 3}, {"function", "FUNCTION", 2, 1, 3},
    {"package", "PACKAGE", 2, 1, 3},     {"package body", "PACKAGE BODY", 2, 1, 3},
    {"trigger", "TRIGGER", 2, 1, 3},     {"event", "EVENT", 3, 1, 4},
};

const Shown* shown_program(std::string_view kind) {
  for (const Shown& shown : kPrograms) {
    if (kind == shown.kind) return &shown;
  }
  return nullptr;
}

}  // namespace

Result<std::vector<ShownDefinition>> read_source_definitions(MysqlSession& session,
                                                             const SourceInspection& source) {
  std::vector<std::pair<const Shown*, std::string>> objects;
  std::set<std::string_view> tables;
  for (const auto& table : source.inventory.tables) {
    if (tables.insert(table).second) objects.emplace_back(&kTable, table);
  }
  for (const auto& table : source.tables) {
    if (tables.insert(table.name).second) objects.emplace_back(&kTable, table.name);
  }
  for (const auto& program : source.programs) {
    if (const Shown* shown = shown_program(program.kind)) objects.emplace_back(shown, program.name);
  }
  for (const auto& view : source.inventory.views) objects.emplace_back(&kView, view);

  // The dump tool reads every definition under an empty sql_mode; the session's own comes back
  // after, for the readings that follow on it.
  std::vector<std::string> statements = {"SET @tw_plan_sql_mode = @@SESSION.sql_mode",
                                         "SET SESSION sql_mode = ''"};
  // It reads tables over its UTF-8 session, but every other definition with the results left
  // unconverted, and writes those bytes: a program's text in its own character set, an event's
  // name in UTF-8. They are read the same way here, so that the import's policy judges what the
  // import will read.
  std::vector<std::size_t> settings = {0, 1};
  std::vector<std::size_t> answer_of;
  answer_of.reserve(objects.size());
  bool unconverted = false;
  for (const auto& [shown, name] : objects) {
    if (!unconverted && shown != &kTable) {
      settings.push_back(statements.size());
      statements.emplace_back(
          "SET @tw_plan_results = @@SESSION.character_set_results, "
          "character_set_results = binary");
      unconverted = true;
    }
    answer_of.push_back(statements.size());
    statements.push_back(fmt::format("SHOW CREATE {} {}.{}", shown->statement,
                                     quote_identifier(source.name), quote_identifier(name)));
  }
  if (unconverted) {
    settings.push_back(statements.size());
    statements.emplace_back("SET character_set_results = @tw_plan_results");
  }
  settings.push_back(statements.size());
  statements.emplace_back("SET SESSION sql_mode = @tw_plan_sql_mode");
  TW_TRY(auto answers, session.query_batch(statements));
  for (std::size_t i : settings) {
    if (!answers[i]) return std::move(answers[i]).error();
  }

  std::vector<ShownDefinition> definitions;
  definitions.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Shown& shown = *objects[i].first;
    ShownDefinition definition;
    definition.kind = shown.kind;
    definition.name = std::move(objects[i].second);
    auto& answer = answers[answer_of[i]];
    if (!answer) {
      definition.refused = answer.error();
      definitions.push_back(std::move(definition));
      continue;
    }
    const SqlRow* row = answer->empty() ? nullptr : &answer->front();
    auto column = [&](std::optional<std::size_t> at) -> std::optional<std::string> {
      return row && at && *at < row->size() ? (*row)[*at] : std::nullopt;
    };
    definition.text = column(shown.text);
    definition.sql_mode = column(shown.sql_mode);
    definition.character_set_client = column(shown.charset);
    if (shown.charset) definition.collation_connection = column(*shown.charset + 1);
    definitions.push_back(std::move(definition));
  }
  return definitions;
}

SourceReading open_source_reading(const ProfileEndpoint& endpoint, const SourceInspection& source) {
  auto session = connect_endpoint(endpoint);
  if (!session) return SourceReading{std::nullopt, std::move(session).error()};
  SourceReading reading{std::move(*session), std::vector<ShownDefinition>{}};
  reading.definitions = read_source_definitions(*reading.session, source);
  return reading;
}

void close_source_reading(SourceReading& reading) {
  if (reading.session) disconnect_mysql(*reading.session);
  reading.session.reset();
}

}  // namespace tarnwell
