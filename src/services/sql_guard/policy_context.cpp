/*
 * Holds the state a policy check carries from statement to statement, and words the lines reported
 * from it. new_policy_context seeds it from the options; then apply_effect takes the effect of
 * each allowed statement and count_skipped the reason for each skipped one. Effects must be
 * applied in statement order, because a drop takes back what an earlier create recorded. The
 * summary and warning functions only read the context. The excerpt and SQL mode helpers keep no
 * state.
 */
#include "services/sql_guard/policy_context.h"

#include "services/sql_guard/scan.h"
#include "util/format.h"

#include <fmt/format.h>

#include <iterator>

namespace tarnwell::sql_guard {

// These words go into the warnings below; a value that no case lists reads as a table.
std::string_view object_kind_word(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::table:
      return "table";
    case ObjectKind::view:
      return "view";
    case ObjectKind::procedure:
      return "procedure";
    case ObjectKind::function:
      return "function";
    case ObjectKind::trigger:
      return "trigger";
    case ObjectKind::event:
      return "event";
  }
  return "table";
}

// Nothing when no reference was rewritten, so a caller can leave the line out rather than report a
// zero.
std::optional<std::string> source_reference_summary(const PolicyContext& context) {
  if (context.source_references_rewritten == 0) return std::nullopt;
  return fmt::format("Rewrote {} to the source database in {}",
                     counted(context.source_references_rewritten, "reference", "references"),
                     counted(context.objects_with_source_references, "object", "objects"));
}

// The reference holds the kind first and the name second: a view `v` gives a line that starts with
// "The view `v` names".
std::string source_name_in_string_warning(const PolicyContext& context, const ObjectRef& object) {
  return fmt::format(
      "The {} `{}` names the source database `{}` inside a string, which was not rewritten: it may "
      "still use the source database",
      object_kind_word(object.first), object.second, context.options.source_schema);
}

std::string source_name_undecided_warning(const PolicyContext& context, const ObjectRef& object) {
  return fmt::format(
      "The {} `{}` names the source database `{}` in a statement whose meaning there could not be "
      "told, which was not rewritten: it may still use the source database",
      object_kind_word(object.first), object.second, context.options.source_schema);
}

// Warnings about strings come first, then the undecided ones; an object in both lists gets a line
// for each.
std::vector<std::string> source_reference_warnings(const PolicyContext& context) {
  std::vector<std::string> lines;
  for (const auto& object : context.source_names_in_strings) {
    lines.push_back(source_name_in_string_warning(context, object));
  }
  for (const auto& object : context.source_names_undecided) {
    lines.push_back(source_name_undecided_warning(context, object));
  }
  return lines;
}

// Makes a one-line, valid UTF-8 excerpt of the first kExcerptBytes bytes. The result can be longer
// than that, since a replacement character takes three bytes and may stand for a single one.
std::string make_excerpt(std::string_view text) {
  std::string_view head = text.substr(0, kExcerptBytes);
  std::string out;
  bool space = false;
  // White space is only remembered, and written as one space before the next visible bytes, so
  // none is left at either end: `  a   b ` becomes `a b`.
  auto put = [&](std::string_view bytes) {
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.append(bytes);
  };
  size_t i = 0;
  while (i < head.size()) {
    unsigned char c = static_cast<unsigned char>(head[i]);
    if (is_space(c)) {
      space = true;
      ++i;
    } else if (c < 0x80) {
      put(head.substr(i, 1));
      ++i;
    } else {
      // One replacement character for each maximal invalid subsequence.
      size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                   : c >= 0xE0 && c <= 0xEF ? 3
                   : c >= 0xF0 && c <= 0xF4 ? 4
                                            : 0;
      // Counts the bytes that belong together, starting with the lead. A byte that cannot lead a
      // sequence has length 0 and is replaced alone.
      size_t k = 1;
      if (len) {
        // The second byte has a narrower range after four leads: E0 and F0 would otherwise allow
        // overlong forms, ED surrogates, and F4 values above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
        while (k < len && i + k < head.size()) {
          unsigned char b = static_cast<unsigned char>(head[i + k]);
          if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
          ++k;
        }
      }
      if (len && k == len) {
        put(head.substr(i, len));
      } else {
        put("\xEF\xBF\xBD");
      }
      // Skips just the bytes that fitted. For E2 82 41, k stops at 2: one replacement character is
      // written and the 41 is read next as `A`.
      i += k;
    }
  }
  // Tests the whole text rather than the excerpt, so the ellipsis shows only that input was cut
  // off, not that white space was folded.
  if (text.size() > kExcerptBytes) out.append(" \xE2\x80\xA6");
  return out;
}

std::string Rejection::display() const {
  return fmt::format("line {}: {} \xE2\x80\x94 `{}`", line, message, excerpt);
}

// Compares whole items, without regard to ASCII case or surrounding white space: `ansi_quotes,
// NO_BACKSLASH_ESCAPES` sets both flags. Modes it does not know are ignored.
SqlModeFlags parse_sql_mode_flags(std::string_view text) {
  SqlModeFlags flags;
  size_t start = 0;
  // The last item sets start to size + 1, which ends the loop; an empty text makes one pass with
  // an empty item.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    while (!item.empty() && is_space(static_cast<unsigned char>(item.front())))
      item.remove_prefix(1);
    while (!item.empty() && is_space(static_cast<unsigned char>(item.back())))
      item.remove_suffix(1);
    std::string upper(item);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    if (upper == "NO_BACKSLASH_ESCAPES") flags.no_backslash_escapes = true;
    // The combination modes other than TRADITIONAL all switch ANSI_QUOTES on in MariaDB.
    if (upper == "ANSI_QUOTES" || upper == "ANSI" || upper == "ORACLE" || upper == "POSTGRESQL" ||
        upper == "MSSQL" || upper == "DB2" || upper == "MAXDB") {
      flags.ansi_quotes = true;
    }
    start = comma + 1;
  }
  return flags;
}

PolicyContext new_policy_context(PolicyOptions options) {
  PolicyContext context;
  context.options = std::move(options);
  // Read from context.options, because the parameter has been moved from. The two flags must match
  // current_sql_mode, so whatever changes the mode later has to parse it again.
  context.current_sql_mode = context.options.sql_mode;
  auto flags = parse_sql_mode_flags(context.current_sql_mode);
  context.no_backslash_escapes = flags.no_backslash_escapes;
  context.ansi_quotes = flags.ansi_quotes;
  return context;
}

// Every effect counts as an allowed statement, including one that matches none of the branches and
// changes nothing else.
void apply_effect(PolicyContext& context, const StatementEffect& effect) {
  ++context.statements_allowed;
  if (const auto* created = std::get_if<Created>(&effect)) {
    ObjectRef ref{created->kind, created->name};
    // The registry follows what exists now and loses dropped objects, while created_objects keeps
    // each creation in order, even after a drop. The insert comes first because the next line
    // moves ref away.
    context.created_registry.insert(ref);
    context.created_objects.push_back(std::move(ref));
    if (created->kind == ObjectKind::trigger) {
      context.triggers_by_table[created->trigger_table].push_back(created->name);
    }
  } else if (const auto* dropped = std::get_if<Dropped>(&effect)) {
    for (const auto& ref : dropped->objects) {
      context.created_registry.erase(ref);
      if (ref.first == ObjectKind::table) {
        // The server drops a table's triggers with it.
        context.triggers_by_table.erase(ref.second);
      } else if (ref.first == ObjectKind::trigger) {
        // The drop names only the trigger, not its table, so every table's list is searched. A
        // list left empty is removed with its key, and erase supplies the next iterator because
        // the old one is then invalid.
        for (auto it = context.triggers_by_table.begin(); it != context.triggers_by_table.end();) {
          std::erase(it->second, ref.second);
          it = it->second.empty() ? context.triggers_by_table.erase(it) : std::next(it);
        }
      }
    }
  } else if (const auto* inserted = std::get_if<Inserted>(&effect)) {
    // Adds up over several inserts: 3 rows and then 2 into one table give 5.
    context.rows_by_table[inserted->table] += inserted->rows;
  }
}

// The total and the count per reason rise together, so the counts per reason add up to the total.
void count_skipped(PolicyContext& context, const std::string& reason) {
  ++context.statements_skipped;
  ++context.skipped_by_reason[reason];
}

}  // namespace tarnwell::sql_guard
