// Readers of an export file for the splitter: the plain file, or the gzip stream inside it.
// Both count the bytes taken from the file, so progress measures what was read from disk.
#pragma once

#include "error.h"
#include "services/sql_guard/sql_guard.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tarnwell {

// Opens the export for reading; failure is the io error "Could not open the export: {}".
// bytes_read (optional) grows by every byte read from the file.
Result<std::unique_ptr<sql_guard::ByteSource>> open_export_source(
    const std::string& path, bool gzip, std::atomic<std::uint64_t>* bytes_read);

// Reads `inner` on a thread of its own, a few blocks ahead, so that decompressing runs beside
// the caller's work on the bytes before; a read error comes after the bytes read before it.
std::unique_ptr<sql_guard::ByteSource> read_ahead(std::unique_ptr<sql_guard::ByteSource> inner);

}  // namespace tarnwell
