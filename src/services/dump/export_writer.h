// The export writer: copies the dump tool's output into the dump file, plain or gzip, hashing
// and counting the bytes that reach the disk, following the dump's table comments and the rows
// of its INSERT lines for progress, and syncing the file before it is handed on. Memory stays
// bounded whatever the dump holds: lines are streamed in chunks and only their first bytes are
// kept.
#pragma once

#include "error.h"
#include "runtime/cancellation.h"
#include "services/dump/export_progress.h"
#include "services/dump/operation_reporter.h"
#include "util/fd.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell {

enum class DumpKind { export_, backup };

struct DumpOutcome {
  std::string sha256;
  std::uint64_t bytes_on_disk = 0;
  std::uint64_t bytes_uncompressed = 0;
  std::uint64_t tables_seen = 0;
  bool completion_marker_seen = false;  // a line beginning "-- Dump completed"
};

struct WriterProgress {
  OperationReporter* reporter = nullptr;
  DumpKind kind = DumpKind::export_;
  ExportEstimate estimate;  // an export's; a backup tells no share
  std::chrono::nanoseconds interval = std::chrono::milliseconds(200);  // between two reports
};

// Owns both descriptors and closes them on every path. The file is synced only on success.
// compress_workers: the deflate threads of a compressed file; 0: default_compress_workers().
Result<DumpOutcome> copy_dump_output(UniqueFd pipe, UniqueFd file, bool compress,
                                     const CancellationToken& token, const WriterProgress& progress,
                                     unsigned compress_workers = 0);

// The table named by a structure or data comment line whose first prefix_length bytes are the
// comment's prefix (ending in the opening backtick); nothing without a closing backtick.
std::optional<std::string> dump_comment_table_name(std::string_view line,
                                                   std::size_t prefix_length);

// Reads the file again and returns its SHA-256, reporting progress in the first fifth of the
// verifying_export stage.
Result<std::string> verify_export_checksum(const std::string& path, OperationReporter& reporter,
                                           const CancellationToken& token,
                                           std::uint64_t expected_size);

}  // namespace tarnwell
