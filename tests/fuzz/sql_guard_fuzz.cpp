// Arbitrary bytes through the splitter and the policy, under every combination of flags taken
// from the first byte. Checks: no crash, line numbers never decrease, and an allowed text
// checked again from the same state is allowed with the same text.
#include "services/sql_guard/sql_guard.h"

#include <cstdio>
#include <cstdlib>

namespace {

using namespace tarnwell::sql_guard;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sql_guard fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  static const char* kModes[] = {"NO_AUTO_VALUE_ON_ZERO", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES",
                                 "ANSI,NO_BACKSLASH_ESCAPES"};
  static const size_t kReads[] = {1, 7, 4096, 1 << 20};
  PolicyOptions options{
      "shop",           "shop_src",      kModes[flags & 3], (flags & 64) ? 50700u : 101119u,
      (flags & 4) != 0, (flags & 8) != 0};
  PolicyContext context = new_policy_context(options);
  std::string dump(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto splitter = new_statement_splitter(
      std::make_unique<MemorySource>(std::move(dump), kReads[(flags >> 4) & 3]),
      (flags & 128) ? 4096 : MAX_STATEMENT_BYTES);

  DumpStatement statement;
  uint64_t last_line = 0;
  while (splitter.next_statement(context.no_backslash_escapes, context.ansi_quotes, *context.lex,
                                 statement) == SplitStatus::statement) {
    require(statement.line >= last_line && statement.line >= 1, "line number went back");
    last_line = statement.line;
    PolicyContext before = context;
    Verdict verdict = check_statement_in_place(context, statement.text, statement.line);
    if (auto* allow = std::get_if<Allow>(&verdict)) {
      Verdict again = check_statement(before, statement.text.view(), statement.line);
      auto* same = std::get_if<Allow>(&again);
      require(same != nullptr, "allowed text is not allowed again");
      require(same->text == statement.text.view(), "allowed text changed when checked again");
      apply_effect(context, allow->effect);
    } else if (auto* skip = std::get_if<Skip>(&verdict)) {
      count_skipped(context, skip->reason);
    } else {
      require(!std::get<Rejection>(verdict).display().empty(), "empty rejection");
      break;
    }
  }
  return 0;
}
