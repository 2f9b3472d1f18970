/*
 * Turns the estimates of a source inspection and the dump's observed progress into one fraction.
 * Starting a table closes the one before it, added rows or the growing offset move the open table
 * along, and a query weighs both by data size into a share that does not step back between calls.
 * Separately, a small state machine counts the rows of an INSERT statement that arrives in pieces.
 */
#include "services/dump/export_progress.h"

#include <algorithm>
#include <cmath>

namespace tarnwell {

namespace {

// The highest share before the dump has ended.
constexpr double kCap = 0.99;

// Up to the knee a table's share follows its estimate; past it the share still grows but never
// reaches the whole table, so an estimate that was too low holds the fraction short of the next
// table instead of running ahead of the data.
constexpr double kKnee = 0.8;

// Both branches meet at the knee with value 0.8 and slope 1, so progress doesn't jump there. A
// table exactly at its estimate (x = 1) gives 1 - 0.2 * e^-1, about 0.93.
double soft_share(double x) {
  if (x <= kKnee) return x;
  return 1.0 - (1.0 - kKnee) * std::exp(-(x - kKnee) / (1.0 - kKnee));
}

}  // namespace

ExportEstimate export_estimate(const SourceInspection& source) {
  return {source.table_count + source.view_count, source.approx_size_bytes, source.tables};
}

ExportFraction::ExportFraction(const ExportEstimate& estimate) {
  tables_.reserve(estimate.table_stats.size());
  for (const auto& stats : estimate.table_stats) {
    // A repeated name is skipped, so its weight isn't added to the total twice.
    if (!by_name_.emplace(stats.name, tables_.size()).second) continue;
    tables_.push_back({stats.data_bytes, stats.approx_rows, false});
    total_weight_ += stats.data_bytes;
  }
  expected_tables_ = std::max<std::uint64_t>(estimate.tables, tables_.size());
}

// The table being closed gets its full weight, however far its rows had come. A name that is
// unknown or was started before leaves current_ empty: it counts as a table but adds no weight,
// which keeps done_weight_ within total_weight_.
void ExportFraction::table_started(const std::optional<std::string>& name, std::uint64_t offset) {
  if (in_table_) {
    if (current_) done_weight_ += tables_[*current_].data_bytes;
    ++tables_done_;
  }
  in_table_ = true;
  current_.reset();
  current_start_ = offset;
  current_rows_ = 0;
  if (!name) return;
  auto found = by_name_.find(*name);
  if (found == by_name_.end() || tables_[found->second].started) return;
  tables_[found->second].started = true;
  current_ = found->second;
}

void ExportFraction::add_rows(std::uint64_t rows) {
  current_rows_ += rows;
}

double ExportFraction::within_current(std::uint64_t offset) const {
  if (!current_) return 0.0;
  const Table& table = tables_[*current_];
  // Estimated rows take precedence; the bytes since the table's start serve only when there is no
  // row estimate.
  if (table.rows > 0) {
    return soft_share(static_cast<double>(current_rows_) / static_cast<double>(table.rows));
  }
  if (table.data_bytes > 0 && offset > current_start_) {
    return soft_share(static_cast<double>(offset - current_start_) /
                      static_cast<double>(table.data_bytes));
  }
  return 0.0;
}

std::optional<double> ExportFraction::at(std::uint64_t offset) {
  double share = 0.0;
  if (total_weight_ > 0) {
    const double current_weight =
        current_ ? static_cast<double>(tables_[*current_].data_bytes) : 0.0;
    // With weights 300 and 100, the first table done and the second at half, this is (300 + 50) /
    // 400 = 0.875.
    share = (static_cast<double>(done_weight_) + current_weight * within_current(offset)) /
            static_cast<double>(total_weight_);
  } else if (expected_tables_ > 0) {
    // Nothing to weigh the tables by: only the tables already finished count.
    share = static_cast<double>(tables_done_) / static_cast<double>(expected_tables_);
  } else {
    return std::nullopt;
  }
  last_ = std::max(last_, std::min(kCap, share));
  return last_;
}

// The first row has no "),(" before it, so it is counted here and feed() adds the further ones.
std::uint64_t InsertRowCounter::begin_statement() {
  state_ = State::plain;
  return 1;
}

// Counts each "(" that follows "),", outside quotes and backticks. "(1,'),('),(2,'b');" returns 1,
// which with the 1 from begin_statement() makes two rows. The state outlives the call, so a piece
// may end anywhere, even after a backslash.
std::uint64_t InsertRowCounter::feed(std::string_view piece) {
  std::uint64_t rows = 0;
  State state = state_;
  for (std::size_t i = 0; i < piece.size() && state != State::ended; ++i) {
    const char c = piece[i];
    switch (state) {
      // A doubled quote needs no case of its own: the first closes the string and the second
      // reopens it.
      case State::quoted:
        if (c == '\\') {
          state = State::escaped;
        } else if (c == '\'') {
          state = State::plain;
        }
        continue;
      case State::escaped:
        state = State::quoted;
        continue;
      case State::name:
        if (c == '`') state = State::plain;
        continue;
      case State::close_comma:
        if (c == '(') {
          ++rows;
          state = State::plain;
          continue;
        }
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        break;
      case State::close:
        if (c == ',') {
          state = State::close_comma;
          continue;
        }
        break;
      case State::plain:
      case State::ended:
        break;
    }
    if (c == '\'') {
      state = State::quoted;
    } else if (c == '`') {
      state = State::name;
    } else if (c == ')') {
      state = State::close;
    } else if (c == ';') {
      state = State::ended;
    } else {
      state = State::plain;
    }
  }
  state_ = state;
  return rows;
}

}  // namespace tarnwell
