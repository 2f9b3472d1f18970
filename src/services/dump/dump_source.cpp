/*
 * Supplies the bytes of an export through a chain of sources, each owning the one it pulls from.
 * At the bottom a descriptor reader adds what it reads to the caller's counter; for gzip an
 * inflating reader sits on top of it, and a threaded reader can be wrapped around either. A result
 * of zero bytes tells the caller that the data has ended, and failures travel up the same chain as
 * error results.
 */
#include "services/dump/dump_source.h"

#include "util/fd.h"

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarnwell {

namespace {

constexpr std::size_t kBufferBytes = 1 << 20;

class FileSource : public sql_guard::ByteSource {
 public:
  // The counter is borrowed and may be null. It must outlive the source, and it is atomic because
  // under read-ahead it grows on the filling thread.
  FileSource(UniqueFd fd, std::atomic<std::uint64_t>* counter)
      : fd_(std::move(fd)), counter_(counter) {}

  Result<size_t> read(char* buffer, size_t capacity) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buffer, capacity);
      if (n >= 0) {
        if (counter_) counter_->fetch_add(static_cast<std::uint64_t>(n));
        return static_cast<size_t>(n);
      }
      // EINTR means a signal arrived before any data was read, so the same read is tried again.
      if (errno != EINTR) return io_error_errno("Could not read the export", errno);
    }
  }

 private:
  UniqueFd fd_;
  std::atomic<std::uint64_t>* counter_;
};

struct InflateStream {
  z_stream z{};
  bool initialised = false;
  ~InflateStream() {
    if (initialised) inflateEnd(&z);
  }
};

// Decodes every gzip member in turn (a concatenation is one stream to gzip -d as well).
class GzipSource : public sql_guard::ByteSource {
 public:
  explicit GzipSource(std::unique_ptr<FileSource> file)
      : file_(std::move(file)), input_(kBufferBytes) {}

  Status init() {
    // Window bits 15 accept the largest deflate window, 32 KiB; adding 16 makes zlib expect a gzip
    // header and trailer.
    if (inflateInit2(&stream_.z, 15 + 16) != Z_OK) {
      return app_error_from_str(ErrorKind::io, "Could not read the export: gzip set-up failed");
    }
    stream_.initialised = true;
    return ok_status();
  }

  Result<size_t> read(char* buffer, size_t capacity) override {
    z_stream& z = stream_.z;
    // zlib counts in 32-bit uInt, so the capacity is limited to 1 GiB; an unclamped 4 GiB would be
    // cast to 0.
    const uInt want = static_cast<uInt>(std::min<size_t>(capacity, 1u << 30));
    for (;;) {
      // next_in points into input_, so the buffer is refilled only once zlib has used up all of
      // it.
      if (z.avail_in == 0 && !file_end_) {
        TW_TRY(size_t got, file_->read(input_.data(), input_.size()));
        file_end_ = got == 0;
        z.next_in = reinterpret_cast<Bytef*>(input_.data());
        z.avail_in = static_cast<uInt>(got);
      }
      // The file may end between members; ending inside one means the data was cut off.
      if (z.avail_in == 0 && file_end_) {
        if (in_member_) return corrupt("the compressed export ends in the middle of its data");
        return size_t{0};
      }
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = want;
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        in_member_ = false;
        // The reset leaves next_in and avail_in as they are, so bytes already buffered after this
        // member are decoded as the start of the next.
        inflateReset(&z);
      } else if (rc == Z_OK || rc == Z_BUF_ERROR) {
        in_member_ = true;
      } else {
        return corrupt(z.msg ? z.msg : "invalid compressed data");
      }
      // A gzip header, for example, uses input without yielding output. Looping instead of
      // returning 0 keeps the caller from taking that for the end.
      if (size_t produced = want - z.avail_out; produced > 0) return produced;
    }
  }

 private:
  static AppError corrupt(std::string_view what) {
    return app_error_from_string(ErrorKind::io, "Could not read the export: " + std::string(what));
  }

  std::unique_ptr<FileSource> file_;
  std::vector<char> input_;
  InflateStream stream_;
  bool file_end_ = false;
  bool in_member_ = false;
};

constexpr std::size_t kAheadBlockBytes = 256 * 1024;
constexpr std::size_t kAheadBlocks = 8;

// Reads its inner source on a thread of its own, a few blocks ahead of the caller.
class ReadAheadSource : public sql_guard::ByteSource {
 public:
  explicit ReadAheadSource(std::unique_ptr<sql_guard::ByteSource> inner)
      : inner_(std::move(inner)), thread_([this] { fill(); }) {}

  // The flag is set under the mutex so that the filling thread cannot miss it between its check
  // and its wait. The join also waits out an inner read in progress, and must come before inner_
  // is destroyed.
  ~ReadAheadSource() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  Result<size_t> read(char* buffer, size_t capacity) override {
    // current_ and offset_ belong to the calling thread, so the lock is taken only when a block is
    // used up.
    if (offset_ == current_.size()) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !ready_.empty() || finished_; });
      // Queued blocks are handed out before the end or the error is looked at. error_ stays set,
      // so further reads return it again.
      if (ready_.empty()) {
        if (error_) return *error_;
        return size_t{0};
      }
      current_ = std::move(ready_.front());
      ready_.pop_front();
      offset_ = 0;
      lock.unlock();
      changed_.notify_all();
    }
    const size_t n = std::min(capacity, current_.size() - offset_);
    std::memcpy(buffer, current_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  void fill() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || ready_.size() < kAheadBlocks; });
        if (stopping_) return;
      }
      // The inner read runs without the lock, so the caller can take finished blocks meanwhile.
      std::vector<char> block(kAheadBlockBytes);
      auto got = inner_->read(block.data(), block.size());
      std::lock_guard lock(mutex_);
      if (!got.ok() || *got == 0) {
        if (!got.ok()) error_ = got.error();
        finished_ = true;
        changed_.notify_all();
        return;
      }
      block.resize(*got);
      ready_.push_back(std::move(block));
      changed_.notify_all();
    }
  }

  std::unique_ptr<sql_guard::ByteSource> inner_;
  std::vector<char> current_;
  size_t offset_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> ready_;
  std::optional<AppError> error_;
  bool finished_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once everything it uses exists
};

}  // namespace

std::unique_ptr<sql_guard::ByteSource> read_ahead(std::unique_ptr<sql_guard::ByteSource> inner) {
  return std::make_unique<ReadAheadSource>(std::move(inner));
}

Result<std::unique_ptr<sql_guard::ByteSource>> open_export_source(
    const std::string& path, bool gzip, std::atomic<std::uint64_t>* bytes_read) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return io_error_errno("Could not open the export", errno);
  auto file = std::make_unique<FileSource>(std::move(fd), bytes_read);
  if (!gzip) return std::unique_ptr<sql_guard::ByteSource>(std::move(file));
  auto source = std::make_unique<GzipSource>(std::move(file));
  TW_CHECK(source->init());
  return std::unique_ptr<sql_guard::ByteSource>(std::move(source));
}

}  // namespace tarnwell
