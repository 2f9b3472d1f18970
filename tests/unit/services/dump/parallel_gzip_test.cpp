/*
 * Checks that output compressed by several workers is one ordinary gzip member. Input goes to the
 * encoder in pieces, its sink collects the bytes, and finish completes the stream before the
 * result is unpacked. zlib on a single thread sets the size to compare with, and the gzip tool
 * serves as an independent reader.
 */
#include "services/dump/parallel_gzip.h"

#include "file_bytes.h"
#include "test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <random>

namespace tarnwell {
namespace {

using testing::gunzip;

// Dump-like text: repetitive statements with varying values, several blocks long.
std::string dump_like_text(std::size_t size) {
  // The fixed seed makes a build produce the same text on every run, so the size comparison does
  // not vary.
  std::mt19937 rng(7);
  std::string out;
  while (out.size() < size) {
    out += fmt::format("INSERT INTO `t` VALUES ({},'name-{}',{}.{},'{:x}');\n", rng() % 100000,
                       rng() % 5000, rng() % 1000, rng() % 100, rng());
  }
  return out;
}

std::string compress(const std::string& input, unsigned workers, std::size_t piece) {
  std::string out;
  ParallelGzipEncoder encoder(workers, [&out](const char* data, std::size_t size) {
    out.append(data, size);
    // Zero tells the encoder that the bytes were taken; a failing sink returns an errno value
    // instead.
    return 0;
  });
  // Empty input makes no write call at all, so finish alone has to produce a valid member.
  for (std::size_t at = 0; at < input.size(); at += piece) {
    auto n = std::min(piece, input.size() - at);
    EXPECT_EQ(encoder.write(input.data() + at, n), "");
  }
  EXPECT_EQ(encoder.finish(), "");
  return out;
}

std::string single_thread_gzip5(const std::string& input) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&zs, 5, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so one call with Z_FINISH completes the stream.
  std::string out(deflateBound(&zs, input.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

TEST(ParallelGzip, OneStandardMemberWhateverTheWorkers) {
  const auto input = dump_like_text(6u << 20);
  const auto reference = single_thread_gzip5(input);
  for (unsigned workers : {1u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    // 4093 divides no power of two, so pieces of this size drift across block limits of that kind.
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{4093}}) {
      auto gz = compress(input, workers, piece);
      // The length is given because the header contains zero bytes, which would otherwise end the
      // string early.
      EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
      EXPECT_EQ(gunzip(gz), input);
      EXPECT_LE(static_cast<double>(gz.size()), 1.02 * static_cast<double>(reference.size()));
    }
  }
}

TEST(ParallelGzip, EmptyAndTinyInputs) {
  for (const std::string input : {std::string(), std::string("x"), std::string(70000, 'a')}) {
    auto gz = compress(input, 4, 1 << 20);
    EXPECT_EQ(gunzip(gz), input);
  }
}

TEST(ParallelGzip, ReadableByTheGzipTool) {
  const auto input = dump_like_text(3u << 20);
  testing::TempDir dir;
  const auto path = dir.file("x.sql.gz");
  std::ofstream(path, std::ios::binary) << compress(input, 8, 1 << 20);
  FILE* p = ::popen(("gzip -t " + path + " && zcat " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[65536];
  // Reads to the end before pclose; closing earlier could stop zcat in the middle of its output
  // and spoil the exit status.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, input);
}

TEST(ParallelGzip, OutputFailureIsReported) {
  ParallelGzipEncoder encoder(2, [](const char*, std::size_t) { return ENOSPC; });
  EXPECT_EQ(encoder.write("abc", 3), "No space left on device");
}

}  // namespace
}  // namespace tarnwell
