#include "services/dump/dump_source.h"

#include "test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell {
namespace {

// Hands out its pieces one read at a time (cut to the caller's capacity), then the end or an
// error; endless repeats its pieces for ever.
class ScriptedSource : public sql_guard::ByteSource {
 public:
  ScriptedSource(std::vector<std::string> pieces, bool fail_at_end, bool endless = false)
      : pieces_(std::move(pieces)), fail_at_end_(fail_at_end), endless_(endless) {}

  // Set once the end or the error is handed out.
  std::promise<void> reached_end;

  Result<size_t> read(char* buffer, size_t capacity) override {
    if (index_ == pieces_.size() && endless_) index_ = 0;
    if (index_ == pieces_.size()) {
      if (!ended_) reached_end.set_value();
      ended_ = true;
      if (fail_at_end_) return app_error_from_str(ErrorKind::io, "the disk went away");
      return size_t{0};
    }
    const std::string& piece = pieces_[index_];
    const size_t n = std::min(capacity, piece.size() - offset_);
    piece.copy(buffer, n, offset_);
    offset_ += n;
    if (offset_ == piece.size()) {
      ++index_;
      offset_ = 0;
    }
    return n;
  }

 private:
  std::vector<std::string> pieces_;
  bool fail_at_end_;
  bool endless_;
  size_t index_ = 0;
  size_t offset_ = 0;
  bool ended_ = false;
};

struct Drained {
  std::string bytes;
  std::optional<AppError> error;
};

// Reads in small steps, so that one read-ahead block is handed out over several reads.
Drained drain(sql_guard::ByteSource& source, size_t step = 1000) {
  Drained out;
  std::vector<char> buffer(step);
  for (;;) {
    auto got = source.read(buffer.data(), buffer.size());
    if (!got.ok()) {
      out.error = got.error();
      return out;
    }
    if (*got == 0) return out;
    out.bytes.append(buffer.data(), *got);
  }
}

std::vector<std::string> numbered_pieces(size_t count, size_t size) {
  std::vector<std::string> pieces;
  for (size_t i = 0; i < count; ++i) {
    std::string piece = fmt::format("<{}>", i);
    piece.resize(size, static_cast<char>('a' + i % 26));
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& piece : pieces) all += piece;
  return all;
}

TEST(ReadAhead, HandsOnEveryByteInOrderThenTheEndOrTheError) {
  // More blocks than are read ahead, of sizes around the block size, so the reader waits.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool fail_at_end;
  } cases[] = {
      {"nothing", {}, false},
      {"small pieces", numbered_pieces(500, 777), false},
      {"large pieces", numbered_pieces(40, 300 * 1024), false},
      {"error after data", numbered_pieces(40, 100 * 1024), true},
      {"error at once", {}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = joined(c.pieces);
    auto source = read_ahead(std::make_unique<ScriptedSource>(c.pieces, c.fail_at_end));
    auto drained = drain(*source);
    EXPECT_EQ(drained.bytes.size(), expected.size());
    EXPECT_TRUE(drained.bytes == expected);
    ASSERT_EQ(drained.error.has_value(), c.fail_at_end);
    if (c.fail_at_end) {
      EXPECT_EQ(drained.error->message, "the disk went away");
    } else {
      // The end stays the end.
      char byte;
      auto again = source->read(&byte, 1);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(*again, 0u);
    }
  }
}

TEST(ReadAhead, AnErrorReadAheadStillComesAfterTheBytesBeforeIt) {
  // Fewer bytes than the reader keeps ahead: it reaches the error before anything is taken.
  auto pieces = numbered_pieces(5, 100 * 1024);
  auto inner = std::make_unique<ScriptedSource>(pieces, true);
  auto reached = inner->reached_end.get_future();
  auto source = read_ahead(std::move(inner));
  ASSERT_EQ(reached.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto drained = drain(*source);
  EXPECT_TRUE(drained.bytes == joined(pieces));
  ASSERT_TRUE(drained.error.has_value());
  EXPECT_EQ(drained.error->message, "the disk went away");
}

TEST(ReadAhead, DroppingItMidwayStopsItsReader) {
  auto source = read_ahead(std::make_unique<ScriptedSource>(numbered_pieces(3, 4096), false, true));
  std::vector<char> buffer(10000);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(source->read(buffer.data(), buffer.size()).ok());
  // Returns only once the reader thread has ended; over an endless inner source a reader that
  // ignored the stop would run for ever, so the drop is awaited on a thread of its own.
  auto dropped = std::make_shared<std::promise<void>>();
  auto done = dropped->get_future();
  std::thread([source = std::move(source), dropped]() mutable {
    source.reset();
    dropped->set_value();
  }).detach();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(ReadAhead, ATruncatedGzipExportGivesItsBytesThenTheReadError) {
  testing::TempDir dir;
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) {
    text += fmt::format("INSERT INTO `t` VALUES ({},'row {}');\n", i, i * 7919 % 100003);
  }
  const std::string path = dir.path() + "/export.sql.gz";
  gzFile out = gzopen(path.c_str(), "wb5");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(gzwrite(out, text.data(), static_cast<unsigned>(text.size())),
            static_cast<int>(text.size()));
  ASSERT_EQ(gzclose(out), Z_OK);
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);

  std::atomic<std::uint64_t> counted{0};
  auto opened = open_export_source(path, true, &counted);
  ASSERT_TRUE(opened.ok());
  auto drained = drain(*read_ahead(std::move(*opened)), 64 * 1024);
  ASSERT_TRUE(drained.error.has_value());
  EXPECT_EQ(drained.error->message,
            "Could not read the export: the compressed export ends in the middle of its data");
  EXPECT_GT(drained.bytes.size(), 0u);
  EXPECT_TRUE(text.compare(0, drained.bytes.size(), drained.bytes) == 0);
  EXPECT_EQ(counted.load(), std::filesystem::file_size(path));
}

}  // namespace
}  // namespace tarnwell
