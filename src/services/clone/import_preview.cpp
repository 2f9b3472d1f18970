#include "services/clone/import_preview.h"

#include "services/sql_guard/sql_guard.h"
#include "util/format.h"
#include "util/unicode.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

namespace tarnwell {

namespace {

using sql_guard::ObjectKind;

// One kind of definition: how the server shows it, and where its answer holds the text, the
// sql_mode and the client character set it was made under (absent: the dump's own).
struct Shown {
  const char* kind;
  const char* statement;
  std::size_t text;
  std::optional<std::size_t> sql_mode;
  std::size_t charset;
};

constexpr Shown kTable{"table", "TABLE", 1, std::nullopt, 0};
constexpr Shown kView{"view", "VIEW", 1, std::nullopt, 2};
constexpr Shown kProcedure{"procedure", "PROCEDURE", 2, 1, 3};
constexpr Shown kFunction{"function", "FUNCTION", 2, 1, 3};
constexpr Shown kPackage{"package", "PACKAGE", 2, 1, 3};
constexpr Shown kPackageBody{"package body", "PACKAGE BODY", 2, 1, 3};
constexpr Shown kTrigger{"trigger", "TRIGGER", 2, 1, 3};
constexpr Shown kEvent{"event", "EVENT", 3, 1, 4};

const Shown* shown_program(std::string_view kind) {
  for (const Shown* shown :
       {&kProcedure, &kFunction, &kPackage, &kPackageBody, &kTrigger, &kEvent}) {
    if (kind == shown->kind) return shown;
  }
  return nullptr;
}

struct Definition {
  const Shown* shown;
  std::string name;
};

std::string quoted_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  return out + "'";
}

// The policy's verdict on one statement; the reason when it refuses, else its effect applied.
std::optional<std::string> judged(sql_guard::PolicyContext& context, const std::string& text) {
  auto verdict = sql_guard::check_statement(context, text, 0);
  if (auto* refused = std::get_if<sql_guard::Rejection>(&verdict)) return refused->message;
  if (auto* allowed = std::get_if<sql_guard::Allow>(&verdict)) {
    sql_guard::apply_effect(context, allowed->effect);
  }
  return std::nullopt;
}

}  // namespace

sql_guard::PolicyOptions import_policy_options(const CloneRequest& request,
                                               const SourceInspection& source,
                                               const DestinationInspection& destination,
                                               bool disable_imported_events) {
  sql_guard::PolicyOptions options;
  options.target_schema = request.destination_database;
  options.source_schema = request.source_database;
  options.sql_mode = "NO_AUTO_VALUE_ON_ZERO";
  options.server_version = destination.server.version_number;
  options.mariadb = destination.server.flavor == ServerFlavor::mariadb;
  options.disable_events = destination.is_remote || disable_imported_events;
  const auto& source_names = source.server.lower_case_table_names;
  options.source_names_case_insensitive = source_names && *source_names != 0;
  options.fold_name = unicode_lower;
  return options;
}

Result<std::vector<ImportRefusal>> preview_import(MysqlSession& session,
                                                  const SourceInspection& source,
                                                  const sql_guard::PolicyOptions& options) {
  // The dump tool reads every definition under an empty sql_mode.
  TW_CHECK(session.execute("SET SESSION sql_mode = ''"));
  std::vector<Definition> definitions;
  // Sequences have a check of their own.
  for (const auto& table : source.inventory.tables) {
    if (std::find(source.sequences.begin(), source.sequences.end(), table) ==
        source.sequences.end()) {
      definitions.push_back({&kTable, table});
    }
  }
  for (const auto& program : source.programs) {
    if (const Shown* shown = shown_program(program.kind)) {
      definitions.push_back({shown, program.name});
    }
  }
  for (const auto& view : source.inventory.views) definitions.push_back({&kView, view});
  // The dump reads tables over its UTF-8 session, but every other definition with the results
  // left unconverted, and writes those bytes: the program's own character set, an event's name
  // in UTF-8. The preview reads them the same way, so that it judges what the import reads.
  std::vector<std::string> statements;
  statements.reserve(definitions.size() + 2);
  std::vector<std::size_t> answer_of;
  answer_of.reserve(definitions.size());
  bool unconverted = false;
  for (const auto& definition : definitions) {
    if (!unconverted && definition.shown != &kTable) {
      statements.emplace_back("SET character_set_results = binary");
      unconverted = true;
    }
    answer_of.push_back(statements.size());
    statements.push_back(fmt::format("SHOW CREATE {} {}.{}", definition.shown->statement,
                                     quote_identifier(source.name),
                                     quote_identifier(definition.name)));
  }
  if (unconverted) statements.emplace_back("SET character_set_results = utf8mb4");
  TW_TRY(auto answers, session.query_batch(statements));

  sql_guard::PolicyContext context = sql_guard::new_policy_context(options);
  // The export creates every view first as a table of its name, and every table before the
  // triggers and programs that name it.
  for (const auto& view : source.inventory.views) {
    sql_guard::apply_effect(context, sql_guard::Created{ObjectKind::view, view, {}});
  }
  const std::string restore_mode = "SET sql_mode = " + quoted_literal(options.sql_mode);
  std::vector<ImportRefusal> refused;
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    const Shown& shown = *definitions[i].shown;
    const std::string& name = definitions[i].name;
    // A table refused, or one the account cannot show, is still one the export creates, for
    // what comes after it.
    auto keep_table = [&] {
      if (&shown == &kTable) {
        sql_guard::apply_effect(context, sql_guard::Created{ObjectKind::table, name, {}});
      }
    };
    const auto& answer = answers[answer_of[i]];
    const SqlRow* row = answer && !answer->empty() ? &answer->front() : nullptr;
    auto column = [&](std::size_t at) -> std::optional<std::string> {
      return row && at < row->size() ? (*row)[at] : std::nullopt;
    };
    const auto text = column(shown.text);
    if (!text) {
      keep_table();
      continue;
    }
    std::vector<std::string> preamble;
    if (&shown != &kTable) {
      if (auto charset = column(shown.charset)) {
        preamble.push_back("SET character_set_client = " + *charset);
      }
    }
    if (shown.sql_mode) {
      preamble.push_back("SET sql_mode = " + quoted_literal(column(*shown.sql_mode).value_or("")));
    }
    std::optional<std::string> reason;
    for (const auto& statement : preamble) {
      if ((reason = judged(context, statement))) break;
    }
    if (!reason) reason = judged(context, *text);
    if (reason) {
      keep_table();
      refused.push_back(ImportRefusal{shown.kind, name, std::move(*reason)});
    }
    judged(context, restore_mode);
    judged(context, "SET character_set_client = utf8mb4");
  }
  return refused;
}

}  // namespace tarnwell
