/*
 * Judges one statement in steps that stop at the first failure: it is normalised in place, cut
 * into tokens, sent to a rule by its leading keyword, and the rule's answer becomes the caller's
 * verdict. The tokens are offsets into the normalised text, so that text must stay put until the
 * rule has finished. The PolicyContext carries the quoting flags, the character set and the reused
 * buffers from call to call, so statements have to arrive in dump order.
 */
#include "services/sql_guard/sql_guard.h"

#include "services/sql_guard/normalizer.h"
#include "services/sql_guard/rules.h"
#include "services/sql_guard/tokenizer.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace tarnwell::sql_guard {

namespace {

// The name must be a single unqualified one and the last token: USE a.b, or anything after the
// name, is malformed. The comparison with the target schema is exact, so a different letter case
// is refused too.
RuleVerdict check_use(const PolicyContext& context, const Statement& s) {
  auto name = parse_object_name(s, 1);
  if (!name || name->schema || name->next != s.size()) return Reject{"malformed USE statement"};
  if (name->name != context.options.target_schema) {
    return Reject{fmt::format("USE `{}` would switch away from the target schema `{}`", name->name,
                              context.options.target_schema)};
  }
  return Skip{"USE of the target schema (already selected)"};
}

}  // namespace

Verdict check_statement_in_place(PolicyContext& context, StatementText& text, uint64_t line) {
  // The normaliser overwrites the text, and a refusal shows the text as it was (one byte more
  // tells the excerpt that there is more).
  std::string& head = context.raw_head;
  head.assign(text.view().substr(0, kExcerptBytes + 1));
  size_t size = text.size();
  if (auto message =
          normalize_statement(text.data(), size, context.options, context.no_backslash_escapes,
                              context.ansi_quotes, *context.lex, context.cancelled)) {
    // The excerpt comes from the saved head because the text may already be partly overwritten
    // here.
    return Rejection{std::move(*message), make_excerpt(head), line};
  }
  // The normaliser leaves the new length in size, and the view below must be taken after this cut.
  text.truncate(size);
  const std::string_view normalized = text.view();
  auto reject = [&](std::string message) {
    return Rejection{std::move(message), make_excerpt(normalized), line};
  };
  if (auto message = tokenize(normalized, context.no_backslash_escapes, context.ansi_quotes,
                              *context.lex, context.tokens, context.cancelled)) {
    return reject(std::move(*message));
  }
  const Statement s{normalized, context.tokens};
  if (s.size() == 0) return Skip{"empty statement"};
  auto keyword = keyword_at(s, 0);
  if (!keyword) return reject("unexpected statement start");

  RuleVerdict verdict = Reject{};
  const std::string& k = *keyword;
  if (k == "SET") {
    verdict = check_set(context, s);
  } else if (k == "USE") {
    verdict = check_use(context, s);
  } else if (k == "CREATE") {
    verdict = check_create(context, s);
  } else if (k == "INSERT" || k == "REPLACE") {
    verdict = check_insert(context, s);
  } else if (k == "DROP") {
    verdict = check_drop(context, s);
  } else if (k == "ALTER") {
    verdict = check_alter(context, s);
  } else if (k == "LOCK" || k == "UNLOCK") {
    verdict = Skip{"table locks are not needed for import"};
  } else if ((k == "START" && s.size() == 2 && keyword_is(s, 1, "TRANSACTION")) ||
             ((k == "COMMIT" || k == "ROLLBACK") && s.size() == 1)) {
    // The token counts admit only the bare forms: START TRANSACTION READ ONLY has four tokens and
    // falls through to the refusal below.
    verdict = Allow{};
  } else {
    verdict = Reject{fmt::format("{} statements are not permitted during import", k)};
  }

  // From the assign on, the normalised view and the tokens no longer describe the text, so nothing
  // may read them afterwards. An empty Allow::text means that the normalised text runs as it is.
  if (auto* allow = std::get_if<Allow>(&verdict)) {
    // The rewritten text takes the place of the normalised one.
    if (!allow->text.empty()) text.assign(std::exchange(allow->text, {}));
    return std::move(*allow);
  }
  if (auto* skip = std::get_if<Skip>(&verdict)) return std::move(*skip);
  return reject(std::move(std::get<Reject>(verdict).message));
}

Verdict check_statement(PolicyContext& context, std::string_view text, uint64_t line) {
  StatementText copy(text);
  Verdict verdict = check_statement_in_place(context, copy, line);
  // The in-place check leaves the text to run in the local copy, which dies on return.
  if (auto* allow = std::get_if<Allow>(&verdict)) allow->text = std::string(copy.view());
  return verdict;
}

}  // namespace tarnwell::sql_guard
