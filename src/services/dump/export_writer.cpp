#include "services/dump/export_writer.h"

#include "platform/durable_file.h"
#include "runtime/throttle.h"
#include "services/dump/parallel_gzip.h"
#include "util/errno_text.h"
#include "util/format.h"
#include "util/sha256.h"
#include "util/utf8.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace tarnwell {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
constexpr std::string_view kStructurePrefix = "-- Table structure for table `";
constexpr std::string_view kDataPrefix = "-- Dumping data for table `";
constexpr std::string_view kCompletionMarker = "-- Dump completed";
constexpr std::string_view kInsertPrefix = "INSERT INTO ";
// Enough to tell the line's kind; a comment line may keep this much for its table name.
constexpr std::size_t kKindBytes = kStructurePrefix.size();
constexpr std::size_t kCommentKeep = 64 * 1024;

// The file end of the chain: a 1 MiB buffer over the descriptor. It starts the write-back of
// every 8 MiB written, so the disk works while the dump runs and the closing fsync has little
// left to wait for.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

  int write(const char* data, std::size_t size) {
    if (buffer_.size() + size > kBufferSize) {
      if (int err = flush()) return err;
    }
    if (size >= kBufferSize) return write_through(data, size);
    buffer_.insert(buffer_.end(), data, data + size);
    return 0;
  }

  int flush() {
    if (buffer_.empty()) return 0;
    int err = write_through(buffer_.data(), buffer_.size());
    buffer_.clear();
    return err;
  }

 private:
  static constexpr std::uint64_t kWritebackBytes = 8u << 20;

  int write_through(const char* data, std::size_t size) {
    if (int err = write_all(fd_, data, size)) return err;
    written_ += size;
    if (written_ - writeback_from_ >= kWritebackBytes) {
      // Only a hint: a file system or descriptor that refuses it changes nothing.
      ::sync_file_range(fd_, static_cast<off64_t>(writeback_from_),
                        static_cast<off64_t>(written_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
      writeback_from_ = written_;
    }
    return 0;
  }

  int fd_;
  std::vector<char> buffer_;
  std::uint64_t written_ = 0;
  std::uint64_t writeback_from_ = 0;
};

// Sees exactly the bytes that go into the file, so its digest and count are the file's.
class HashingWriter {
 public:
  explicit HashingWriter(BufferedFile& inner) : inner_(inner) {}

  int write(const char* data, std::size_t size) {
    if (int err = inner_.write(data, size)) return err;
    sha_.update(data, size);
    count_ += size;
    return 0;
  }
  std::uint64_t count() const { return count_; }
  std::string finish_hex() { return sha_.finish_hex(); }

 private:
  BufferedFile& inner_;
  Sha256 sha_;
  std::uint64_t count_ = 0;
};

// What the copy loop writes into: the hashing writer itself, or a gzip encoder over it.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Empty on success, else the failure's text.
  virtual std::string write(const char* data, std::size_t size) = 0;
  virtual std::string finish() = 0;
};

class PlainSink final : public ByteSink {
 public:
  explicit PlainSink(HashingWriter& out) : out_(out) {}
  std::string write(const char* data, std::size_t size) override {
    int err = out_.write(data, size);
    return err ? errno_text(err) : std::string();
  }
  std::string finish() override { return {}; }

 private:
  HashingWriter& out_;
};

class GzipSink final : public ByteSink {
 public:
  GzipSink(HashingWriter& out, unsigned workers)
      : encoder_(workers,
                 [&out](const char* data, std::size_t size) { return out.write(data, size); }) {}
  std::string write(const char* data, std::size_t size) override {
    return encoder_.write(data, size);
  }
  std::string finish() override { return encoder_.finish(); }

 private:
  ParallelGzipEncoder encoder_;
};

enum class ReadEnd { data, eof, cancelled, failed };

// Blocks until the pipe has data or the token is cancelled, so a tool that stops writing
// without closing its output never holds the writer.
ReadEnd read_some(int fd, const CancellationToken& token, char* buffer, std::size_t size,
                  std::size_t& got, int& err) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {token.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return ReadEnd::failed;
    }
    if (fds[1].revents != 0 && token.is_cancelled()) return ReadEnd::cancelled;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd, buffer, size);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err = errno;
      return ReadEnd::failed;
    }
    got = static_cast<std::size_t>(n);
    return n == 0 ? ReadEnd::eof : ReadEnd::data;
  }
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Follows the lines of the stream, keeping only the first bytes of each; with an export's
// fraction it also counts the rows of the INSERT statements into it.
class LineWatcher {
 public:
  explicit LineWatcher(ExportFraction* fraction) : fraction_(fraction) {
    head_.reserve(kCommentKeep);
  }

  // Feeds one piece of the current line (ending with its line feed when complete).
  void feed(std::string_view piece, bool line_ends) {
    offset_ += piece.size();
    while (!piece.empty() && head_.size() < limit_) {
      auto take = std::min(piece.size(), limit_ - head_.size());
      head_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (limit_ == kKindBytes && head_.size() >= kKindBytes &&
          (starts_with(head_, kStructurePrefix) || starts_with(head_, kDataPrefix))) {
        limit_ = kCommentKeep;
      }
    }
    if (fraction_) count_rows(piece, line_ends);
    if (line_ends) end_line();
  }
  void end_line() {
    if (head_.empty()) return;
    if (starts_with(head_, kStructurePrefix)) {
      current_table = dump_comment_table_name(head_, kStructurePrefix.size());
      ++tables_seen;
      if (fraction_) fraction_->table_started(current_table, line_start_);
      rows_.reset();
    } else if (starts_with(head_, kDataPrefix)) {
      current_table = dump_comment_table_name(head_, kDataPrefix.size());
    }
    if (starts_with(head_, kCompletionMarker)) completion_marker_seen = true;
    head_.clear();
    limit_ = kKindBytes;
    kind_known_ = false;
    counting_ = false;
    line_start_ = offset_;
  }

  std::optional<std::string> current_table;
  std::uint64_t tables_seen = 0;
  bool completion_marker_seen = false;

 private:
  // rest: the part of the piece that the head did not take.
  void count_rows(std::string_view rest, bool line_ends) {
    if (!kind_known_ &&
        (rows_.in_statement() || head_.size() >= kInsertPrefix.size() || line_ends)) {
      kind_known_ = true;
      counting_ = rows_.in_statement();
      if (!counting_ && starts_with(head_, kInsertPrefix)) {
        fraction_->add_rows(rows_.begin_statement());
        counting_ = true;
      }
      head_fed_ = 0;
    }
    if (!counting_) return;
    fraction_->add_rows(rows_.feed(std::string_view(head_).substr(head_fed_)));
    head_fed_ = head_.size();
    fraction_->add_rows(rows_.feed(rest));
  }

  ExportFraction* fraction_;
  InsertRowCounter rows_;
  std::string head_;
  std::size_t limit_ = kKindBytes;
  std::uint64_t offset_ = 0;      // bytes fed so far
  std::uint64_t line_start_ = 0;  // where the current line began
  bool kind_known_ = false;       // whether the current line holds rows is decided
  bool counting_ = false;
  std::size_t head_fed_ = 0;  // bytes of the head already counted
};

ProgressReport writer_report(const WriterProgress& p, ExportFraction* fraction,
                             const LineWatcher& lines, std::uint64_t bytes_uncompressed,
                             std::uint64_t written) {
  ProgressReport r;
  // The SQL the dump tool produced; the message tells the file's size, smaller when compressed.
  r.bytes_done = bytes_uncompressed;
  const auto size = format_size(written);
  if (p.kind == DumpKind::backup) {
    r.stage = ReportStage::preparing_destination;
    r.message = fmt::format("Backing up destination ({} in the backup file)", size);
    return r;
  }
  r.stage = ReportStage::exporting;
  r.fraction = fraction->at(bytes_uncompressed);
  if (p.estimate.bytes > 0) r.bytes_total = p.estimate.bytes;
  r.items_done = lines.tables_seen;
  r.items_total = p.estimate.tables;
  r.message = lines.current_table ? fmt::format("Exporting `{}` ({} in the export file)",
                                                *lines.current_table, size)
                                  : fmt::format("Exporting ({} in the export file)", size);
  return r;
}

}  // namespace

std::optional<std::string> dump_comment_table_name(std::string_view line,
                                                   std::size_t prefix_length) {
  if (line.size() < prefix_length) return std::nullopt;
  auto rest = line.substr(prefix_length);
  auto close = rest.rfind('`');
  if (close == std::string_view::npos) return std::nullopt;
  std::string name = to_valid_utf8(rest.substr(0, close));
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    out.push_back(name[i]);
    if (name[i] == '`' && i + 1 < name.size() && name[i + 1] == '`') ++i;
  }
  return out;
}

Result<DumpOutcome> copy_dump_output(UniqueFd pipe, UniqueFd file, bool compress,
                                     const CancellationToken& token, const WriterProgress& progress,
                                     unsigned compress_workers) {
  // A larger pipe means fewer wake-ups for both ends; refusal is harmless.
  ::fcntl(pipe.get(), F_SETPIPE_SZ, static_cast<int>(kBufferSize));
  BufferedFile buffered(file.get());
  HashingWriter hashing(buffered);
  std::unique_ptr<ByteSink> sink;
  if (compress) {
    sink = std::make_unique<GzipSink>(
        hashing, compress_workers ? compress_workers : default_compress_workers());
  } else {
    sink = std::make_unique<PlainSink>(hashing);
  }
  // On every early return the sink is dropped first, then what it left is written out.
  struct FlushOnExit {
    BufferedFile& file;
    std::unique_ptr<ByteSink>& sink;
    ~FlushOnExit() {
      sink.reset();
      file.flush();
    }
  } flush_on_exit{buffered, sink};

  std::vector<char> buffer(kBufferSize);
  std::optional<ExportFraction> fraction;
  if (progress.kind == DumpKind::export_) fraction.emplace(progress.estimate);
  LineWatcher lines(fraction ? &*fraction : nullptr);
  ProgressThrottle throttle(progress.interval);
  std::uint64_t bytes_uncompressed = 0;
  bool at_line_start = true;

  for (;;) {
    if (token.is_cancelled()) return cancelled_error();
    std::size_t got = 0;
    int err = 0;
    switch (read_some(pipe.get(), token, buffer.data(), buffer.size(), got, err)) {
      case ReadEnd::cancelled:
        return cancelled_error();
      case ReadEnd::failed:
        return app_error_from_string(
            ErrorKind::export_, fmt::format("Error reading mysqldump output: {}", errno_text(err)));
      case ReadEnd::eof:
        break;
      case ReadEnd::data:
        break;
    }
    if (got == 0) break;

    std::string_view chunk(buffer.data(), got);
    std::size_t pos = 0;
    bool cancelled = false;
    while (pos < chunk.size()) {
      if (at_line_start && token.is_cancelled()) {
        cancelled = true;
        break;
      }
      auto nl = chunk.find('\n', pos);
      bool ends = nl != std::string_view::npos;
      std::size_t end = ends ? nl + 1 : chunk.size();
      lines.feed(chunk.substr(pos, end - pos), ends);
      at_line_start = ends;
      pos = end;
    }
    if (auto e = sink->write(chunk.data(), pos); !e.empty()) {
      return app_error_from_string(ErrorKind::export_,
                                   fmt::format("Error writing the export file: {}", e));
    }
    bytes_uncompressed += pos;
    if (cancelled) return cancelled_error();
    if (progress.reporter && throttle.due()) {
      progress.reporter->report_progress(writer_report(progress, fraction ? &*fraction : nullptr,
                                                       lines, bytes_uncompressed, hashing.count()));
    }
  }
  lines.end_line();

  if (auto e = sink->finish(); !e.empty()) {
    return app_error_from_string(ErrorKind::export_,
                                 fmt::format("Error finishing gzip stream: {}", e));
  }
  DumpOutcome outcome;
  outcome.bytes_on_disk = hashing.count();
  outcome.sha256 = hashing.finish_hex();
  if (int err = buffered.flush()) {
    return app_error_from_string(ErrorKind::export_,
                                 fmt::format("Error flushing export: {}", errno_text(err)));
  }
  if (int err = full_sync(file.get())) {
    return io_error_errno("Could not sync export to disk", err);
  }
  // A failing close may be the first word of a lost write on some file systems.
  if (::close(file.release()) != 0) return io_error_errno("Could not close the export", errno);
  outcome.bytes_uncompressed = bytes_uncompressed;
  outcome.tables_seen = lines.tables_seen;
  outcome.completion_marker_seen = lines.completion_marker_seen;
  return outcome;
}

Result<std::string> verify_export_checksum(const std::string& path, OperationReporter& reporter,
                                           const CancellationToken& token,
                                           std::uint64_t expected_size) {
  ProgressThrottle throttle;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return io_error_errno("Could not open export", errno);
  std::vector<char> buffer(kBufferSize, 0);
  Sha256 sha;
  std::uint64_t done = 0;
  const double total = expected_size == 0 ? 1.0 : static_cast<double>(expected_size);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error_errno("Could not read export", errno);
    }
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
    if (throttle.due()) {
      ProgressReport r;
      r.stage = ReportStage::verifying_export;
      r.fraction = 0.2 * (static_cast<double>(done) / total);
      r.bytes_done = done;
      r.bytes_total = expected_size;
      r.message = "Verifying checksum";
      reporter.report_progress(r);
    }
    if (token.is_cancelled()) return cancelled_error();
  }
  return sha.finish_hex();
}

}  // namespace tarnwell
