// Throughput of the statement splitter alone and of splitting plus the import policy, over a
// generated dump laid out as the dump tool writes one: extended INSERTs of about 1 MiB, one row
// per line, strings with escapes, numbers, dates, NULLs and hex blobs.
#include "services/sql_guard/sql_guard.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

namespace tarnwell::sql_guard {
namespace {

// Hands out a dump held elsewhere without copying it.
class ViewSource : public ByteSource {
 public:
  // Keeps only a view, so the text must outlive the source. The text from dump() is static and
  // does.
  explicit ViewSource(std::string_view data) : data_(data) {}
  Result<size_t> read(char* buffer, size_t capacity) override {
    // Clipped to what is left, so 10 bytes read with a capacity of 4 come as 4, 4 and 2, and every
    // later read returns 0.
    size_t n = std::min(capacity, data_.size() - offset_);
    std::memcpy(buffer, data_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t offset_ = 0;
};

const std::string& dump() {
  // Built once, on the first call. Both benchmarks call dump() before their timed loop, so
  // generating the text is not measured.
  static const std::string text = [] {
    // A fixed seed gives the same text in every run, which keeps figures comparable.
    std::mt19937 rng(42);
    std::string out =
        "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19\n\n"
        "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n"
        "/*!40101 SET NAMES utf8mb4 */;\n"
        "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n"
        "/*!40101 SET @saved_cs_client     = @@character_set_client */;\n"
        "/*!40101 SET character_set_client = utf8mb4 */;\n"
        "CREATE TABLE `orders` (\n  `id` int(11) NOT NULL,\n  `customer` varchar(100),\n"
        "  `note` text,\n  `amount` decimal(10,2),\n  `created` datetime,\n  `payload` blob,\n"
        "  PRIMARY KEY (`id`)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;\n"
        "/*!40101 SET character_set_client = @saved_cs_client */;\n"
        "/*!40000 ALTER TABLE `orders` DISABLE KEYS */;\n";
    // Semicolons, quotes and a comment opener inside strings make the splitter track quoting and
    // escapes; taking one of them at face value would cut a statement in the wrong place.
    static const char* words[] = {"alpha",         "O\\'Brien",        "semi;colon",
                                  "back\\\\slash", "line\\nbreak",     "\\\"quoted\\\"",
                                  "Müller",        "-- not a comment", "plain"};
    // 256 MiB. The size is checked only between INSERTs, so the text runs past it by up to about
    // one statement.
    const size_t target = 256u << 20;
    uint64_t id = 1;
    while (out.size() < target) {
      out += "INSERT INTO `orders` VALUES ";
      size_t statement_start = out.size();
      bool first = true;
      // Checked before each row and counted from after the INSERT header, so a statement ends with
      // the row that carries its rows past 1 MiB.
      while (out.size() - statement_start < (1u << 20)) {
        out += first ? "(" : ",\n(";
        first = false;
        out += std::to_string(id++);
        out += ",'";
        out += words[rng() % std::size(words)];
        out += ' ';
        out += words[rng() % std::size(words)];
        out += "','";
        // Counts down to and including 0, so a note has 1 to 12 words.
        for (int w = static_cast<int>(rng() % 12); w >= 0; --w) {
          out += words[rng() % std::size(words)];
          out += ' ';
        }
        out += "',";
        // Adding 10 keeps the fraction at two digits, 10 to 99.
        out += std::to_string(rng() % 100000) + "." + std::to_string(10 + rng() % 90);
        // Months 01 to 09 and days 10 to 19, so each date is valid without padding.
        out += ",'2024-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10) +
               " 12:34:56',";
        // About one row in four has a NULL payload; the others get 16 hex digits, which are 8
        // bytes.
        if (rng() % 4 == 0) {
          out += "NULL";
        } else {
          out += "0x";
          for (int b = 0; b < 16; ++b) out += "0123456789ABCDEF"[rng() % 16];
        }
        out += ")";
      }
      out += ";\n";
    }
    out +=
        "/*!40000 ALTER TABLE `orders` ENABLE KEYS */;\n/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n"
        "-- Dump completed\n";
    return out;
  }();
  return text;
}

void BM_Split(benchmark::State& state) {
  const std::string& text = dump();
  for (auto _ : state) {
    // A splitter reads its source to the end, so each iteration needs a new one over the same
    // text.
    auto splitter = new_statement_splitter(std::make_unique<ViewSource>(text), MAX_STATEMENT_BYTES);
    DumpStatement statement;
    size_t statements = 0;
    // The quoting flags and the character set are fixed here, where the policy benchmark takes
    // them from its context.
    while (splitter.next_statement(false, false, lex_bytes("utf8mb4"), statement) ==
           SplitStatus::statement)
      ++statements;
    // The loop above ends on any status other than a statement, so the byte count is what tells a
    // complete read from an early stop.
    if (splitter.bytes_consumed() != text.size()) state.SkipWithError("dump not read whole");
    benchmark::DoNotOptimize(statements);
  }
  // Total bytes over all iterations, from which the library reports bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_SplitAndPolicy(benchmark::State& state) {
  const std::string& text = dump();
  for (auto _ : state) {
    // Made anew for each iteration because applied effects change it, and row counts from one pass
    // must not run into the next.
    PolicyContext context = new_policy_context(
        PolicyOptions{"shop", "shop_src", "NO_AUTO_VALUE_ON_ZERO", 101119, true, true});
    auto splitter = new_statement_splitter(std::make_unique<ViewSource>(text), MAX_STATEMENT_BYTES);
    DumpStatement statement;
    // The lexing settings are read from the context before every statement, so an effect applied
    // for one statement can govern how the next is split.
    while (splitter.next_statement(context.no_backslash_escapes, context.ansi_quotes, *context.lex,
                                   statement) == SplitStatus::statement) {
      Verdict verdict = check_statement_in_place(context, statement.text, statement.line);
      // Any verdict other than Allow ends the run with an error, so a figure stands only for a
      // dump that was accepted throughout.
      auto* allow = std::get_if<Allow>(&verdict);
      if (!allow) {
        state.SkipWithError("statement not allowed");
        break;
      }
      // Has to follow the check and come before the next split, since both work from the context
      // it updates.
      apply_effect(context, allow->effect);
    }
    benchmark::DoNotOptimize(context.rows_by_table);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Runs for at least two seconds, since one pass over 256 MiB is long and few iterations would
// otherwise be made.
BENCHMARK(BM_Split)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SplitAndPolicy)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace tarnwell::sql_guard

BENCHMARK_MAIN();
