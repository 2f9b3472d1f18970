// How far an export has come. The dump tool's text is not the server's storage: numbers and
// dates grow as text, binary data doubles as hex, compressed tables shrink on the server. So the
// share done is not the bytes read against the source's size; each table weighs its data
// bytes on the server, and within a table the rows read count against the table's estimated
// rows (its bytes against its data bytes when the server estimates no rows).
#pragma once

#include "models/inspection.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnwell {

// What an export is measured against; every member 0 or empty means no estimate.
struct ExportEstimate {
  std::uint64_t tables = 0;  // the items expected: tables and views
  std::uint64_t bytes = 0;   // the source's approximate size, data and indexes
  std::vector<TableStats> table_stats;
};

// The source's tables and views, its approximate size and its tables' statistics.
ExportEstimate export_estimate(const SourceInspection& source);

class ExportFraction {
 public:
  explicit ExportFraction(const ExportEstimate& estimate);

  // A table's structure comment began at offset (bytes read so far); the table before it is done.
  // An unnamed table, one the estimate does not know or one seen before counts for nothing.
  void table_started(const std::optional<std::string>& name, std::uint64_t offset);
  // Rows read in the table that started last.
  void add_rows(std::uint64_t rows);
  // The share done with offset bytes read: at most 0.99, as the dump has not ended, and never
  // below an earlier answer; nothing without an estimate.
  std::optional<double> at(std::uint64_t offset);

 private:
  struct Table {
    std::uint64_t data_bytes = 0;  // also the table's weight
    std::uint64_t rows = 0;
    bool started = false;
  };

  double within_current(std::uint64_t offset) const;

  std::vector<Table> tables_;
  std::unordered_map<std::string, std::size_t> by_name_;
  std::uint64_t total_weight_ = 0;
  std::uint64_t expected_tables_ = 0;
  std::uint64_t done_weight_ = 0;
  std::uint64_t tables_done_ = 0;
  bool in_table_ = false;  // some table, known or not, has started
  std::optional<std::size_t> current_;
  std::uint64_t current_start_ = 0;
  std::uint64_t current_rows_ = 0;
  double last_ = 0.0;
};

// Counts the rows of the dump's INSERT statements, fed in pieces: one row for the statement and
// one more for every "),(" outside quoted text and quoted names, with line breaks allowed before
// the "(" (MariaDB's tool puts each row on a line of its own). A ";" outside quotes ends the
// statement.
class InsertRowCounter {
 public:
  // A new INSERT statement begins; answers its first row.
  std::uint64_t begin_statement();
  // The rows that begin in this piece of the statement; nothing once it has ended.
  std::uint64_t feed(std::string_view piece);
  bool in_statement() const { return state_ != State::ended; }
  void reset() { state_ = State::ended; }

 private:
  enum class State : unsigned char { plain, close, close_comma, quoted, escaped, name, ended };
  State state_ = State::ended;
};

}  // namespace tarnwell
