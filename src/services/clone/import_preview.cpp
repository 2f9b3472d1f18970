/*
 * Derives the policy options of a clone from its request and both servers, and replays the
 * source's definitions against them without an export. One context runs through the replay, so
 * each definition is judged with the objects before it already known. Around each definition the
 * session settings are changed and then put back, as leftovers would alter the verdict on the
 * next.
 */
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

// Doubles quotes and backslashes: it's becomes 'it''s', and a\b becomes 'a\\b'.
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
  // A skipped statement matches neither branch below: it is no refusal and applies no effect. The
  // line is 0 because a definition has no place in an export file.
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
  // Under this mode a 0 inserted into an AUTO_INCREMENT column stays 0 instead of taking the next
  // number. preview_import returns to it after each definition.
  options.sql_mode = "NO_AUTO_VALUE_ON_ZERO";
  options.server_version = destination.server.version_number;
  options.mariadb = destination.server.flavor == ServerFlavor::mariadb;
  // A remote destination has its events disabled whatever the caller's flag says.
  options.disable_events = destination.is_remote || disable_imported_events;
  const auto& source_names = source.server.lower_case_table_names;
  // Values 1 and 2 both compare names without case; 0 or an unknown setting counts as
  // case-sensitive.
  options.source_names_case_insensitive = source_names && *source_names != 0;
  options.fold_name = unicode_lower;
  return options;
}

std::vector<ImportRefusal> preview_import(const std::vector<ShownDefinition>& definitions,
                                          const SourceInspection& source,
                                          const sql_guard::PolicyOptions& options) {
  sql_guard::PolicyContext context = sql_guard::new_policy_context(options);
  // The export creates every view first as a table of its name, and every table before the
  // triggers and programs that name it.
  for (const auto& view : source.inventory.views) {
    sql_guard::apply_effect(context, sql_guard::Created{ObjectKind::view, view, {}});
  }
  const std::string restore_mode = "SET sql_mode = " + quoted_literal(options.sql_mode);
  std::vector<ImportRefusal> refused;
  for (const ShownDefinition& definition : definitions) {
    const bool table = definition.kind == "table";
    const std::string& name = definition.name;
    // Sequences have a check of their own.
    if (table && std::find(source.sequences.begin(), source.sequences.end(), name) !=
                     source.sequences.end()) {
      continue;
    }
    // A table refused, or one the account cannot show, is still one the export creates, for
    // what comes after it.
    auto keep_table = [&] {
      if (table) sql_guard::apply_effect(context, sql_guard::Created{ObjectKind::table, name, {}});
    };
    if (!definition.text) {
      keep_table();
      continue;
    }
    std::vector<std::string> preamble;
    if (definition.character_set_client) {
      preamble.push_back("SET character_set_client = " + *definition.character_set_client);
    }
    // Tables and views are judged under the restored mode; routines, triggers and events carry
    // their own, which decides how their bodies are read.
    if (definition.kind != "table" && definition.kind != "view") {
      preamble.push_back("SET sql_mode = " + quoted_literal(definition.sql_mode.value_or("")));
    }
    std::optional<std::string> reason;
    for (const auto& statement : preamble) {
      // The first refused setting ends the preamble and becomes the definition's reason; the
      // definition itself is then not judged, so each object is reported at most once.
      if ((reason = judged(context, statement))) break;
    }
    if (!reason) reason = judged(context, *definition.text);
    if (reason) {
      keep_table();
      refused.push_back(ImportRefusal{std::string(definition.kind), name, std::move(*reason)});
    }
    // Runs after a refusal too, since the preamble may already have taken effect: a trigger made
    // under ANSI_QUOTES would otherwise leave the next table's double-quoted strings read as
    // identifiers.
    judged(context, restore_mode);
    judged(context, "SET character_set_client = utf8mb4");
  }
  return refused;
}

}  // namespace tarnwell
