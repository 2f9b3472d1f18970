/*
 * Compresses a byte stream into one gzip member on several threads. The caller's thread cuts the
 * input into blocks, queues them for the workers and writes the results out in stream order, so
 * the output callback runs on that thread alone. Each block is raw deflate primed with the tail of
 * the block before it, which lets the pieces join into a single stream without losing matches
 * across the cuts. Call write any number of times, then finish once; destruction without finish
 * drops the blocks still queued.
 */
#include "services/dump/parallel_gzip.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnwell {

namespace {

constexpr std::size_t kBlockSize = 512 * 1024;
// Deflate looks back at most 32 KiB, so a longer tail would gain nothing.
constexpr std::size_t kDictionarySize = 32 * 1024;

// The caller sets input, dictionary and last before queueing; a worker then fills output, crc and
// error. Setting done under the mutex hands the block back, and the caller reads the results only
// after seeing it.
struct Block {
  std::string input;
  std::string dictionary;
  bool last = false;
  std::string output;
  uLong crc = 0;
  std::string error;
  bool done = false;
};

// One worker's deflate stream, reset for every block.
class BlockDeflater {
 public:
  BlockDeflater() {
    // Negative window bits give raw deflate: a header or checksum around each block would break
    // the joined stream.
    ready_ = deflateInit2(&zs_, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~BlockDeflater() {
    if (ready_) deflateEnd(&zs_);
  }
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;

  void run(Block& block) {
    block.crc = crc32_z(0, reinterpret_cast<const Bytef*>(block.input.data()), block.input.size());
    // The reset forgets the previous block this worker ran, which need not be the stream's
    // neighbour; the dictionary must therefore be set after it.
    if (!ready_ || deflateReset(&zs_) != Z_OK) {
      block.error = "could not start the compressor";
      return;
    }
    if (!block.dictionary.empty() &&
        deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(block.dictionary.data()),
                             static_cast<uInt>(block.dictionary.size())) != Z_OK) {
      block.error = "could not prime the compressor";
      return;
    }
    // The bound covers finish; a sync flush adds at most an empty stored block.
    block.output.resize(deflateBound(&zs_, block.input.size()) + 16);
    zs_.next_in = reinterpret_cast<Bytef*>(block.input.data());
    zs_.avail_in = static_cast<uInt>(block.input.size());
    zs_.next_out = reinterpret_cast<Bytef*>(block.output.data());
    zs_.avail_out = static_cast<uInt>(block.output.size());
    // A sync flush ends on a byte boundary without marking the stream's end, so the next block's
    // bytes can follow directly. Only the last block carries the end mark.
    int rc = deflate(&zs_, block.last ? Z_FINISH : Z_SYNC_FLUSH);
    bool complete = block.last ? rc == Z_STREAM_END : rc == Z_OK && zs_.avail_in == 0;
    if (!complete) {
      block.error = zs_.msg ? zs_.msg : zError(rc);
      return;
    }
    block.output.resize(block.output.size() - zs_.avail_out);
  }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

}  // namespace

unsigned default_compress_workers() {
  // The core count may be 0 when unknown, which gives 1 worker; 3 cores also give 1, 8 give 6.
  unsigned cores = std::thread::hardware_concurrency();
  return cores > 3 ? cores - 2 : 1;
}

struct ParallelGzipEncoder::State {
  Output output;
  std::size_t max_in_flight;
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable block_done;
  std::deque<std::shared_ptr<Block>> queue;  // waiting for a worker
  bool stopping = false;
  std::vector<std::thread> workers;

  std::deque<std::shared_ptr<Block>> in_flight;  // in stream order; touched by the caller only
  std::shared_ptr<Block> current = std::make_shared<Block>();
  bool header_written = false;
  uLong crc = 0;
  std::uint64_t total_in = 0;

  void work() {
    BlockDeflater deflater;
    for (;;) {
      std::shared_ptr<Block> block;
      {
        std::unique_lock lock(mutex);
        work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        block = std::move(queue.front());
        queue.pop_front();
      }
      deflater.run(*block);
      {
        std::lock_guard lock(mutex);
        block->done = true;
      }
      block_done.notify_all();
    }
  }

  std::string emit(const char* data, std::size_t size) {
    if (int err = output(data, size)) return std::system_category().message(err);
    return {};
  }

  // Writes out the oldest block once its worker is done with it.
  std::string drain_one() {
    // Waits for the oldest block even if later ones are ready, because both the output and
    // crc32_combine depend on stream order.
    auto block = std::move(in_flight.front());
    in_flight.pop_front();
    {
      std::unique_lock lock(mutex);
      block_done.wait(lock, [&] { return block->done; });
    }
    if (!block->error.empty()) return block->error;
    crc = crc32_combine(crc, block->crc, static_cast<z_off_t>(block->input.size()));
    total_in += block->input.size();
    return emit(block->output.data(), block->output.size());
  }

  std::string submit(bool last) {
    auto block = std::move(current);
    block->last = last;
    current = std::make_shared<Block>();
    const auto& in = block->input;
    auto keep = std::min(in.size(), kDictionarySize);
    // Copies the tail before the block is moved into the queue. Only the first block has no
    // dictionary.
    current->dictionary.assign(in.data() + in.size() - keep, keep);
    current->input.reserve(kBlockSize);
    in_flight.push_back(block);
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(block));
    }
    work_ready.notify_one();
    // Holding the caller here bounds memory: with 4 workers, a ninth block in flight makes it
    // write out the oldest first. The last block drains everything.
    while (in_flight.size() > max_in_flight || (last && !in_flight.empty())) {
      if (auto err = drain_one(); !err.empty()) return err;
    }
    return {};
  }
};

ParallelGzipEncoder::ParallelGzipEncoder(unsigned workers, Output output)
    : state_(std::make_unique<State>()) {
  workers = std::max(1u, workers);
  state_->output = std::move(output);
  state_->max_in_flight = 2 * static_cast<std::size_t>(workers);
  state_->current->input.reserve(kBlockSize);
  for (unsigned i = 0; i < workers; ++i)
    state_->workers.emplace_back([s = state_.get()] { s->work(); });
}

ParallelGzipEncoder::~ParallelGzipEncoder() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex so that a worker about to wait cannot miss it. The join must follow, as
    // workers use the state through a plain pointer.
    state_->stopping = true;
  }
  state_->work_ready.notify_all();
  for (auto& t : state_->workers) t.join();
}

std::string ParallelGzipEncoder::write(const char* data, std::size_t size) {
  auto& s = *state_;
  if (!s.header_written) {
    // No name, comment or extra field; mtime 0; extra flags 0 (level 5); OS 255 (unknown).
    static constexpr char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
    if (auto err = s.emit(kHeader, sizeof kHeader); !err.empty()) return err;
    s.header_written = true;
  }
  while (size > 0) {
    auto take = std::min(size, kBlockSize - s.current->input.size());
    s.current->input.append(data, take);
    data += take;
    size -= take;
    if (s.current->input.size() == kBlockSize) {
      if (auto err = s.submit(false); !err.empty()) return err;
    }
  }
  return {};
}

std::string ParallelGzipEncoder::finish() {
  // Writes the header if no data ever came. The last block may be empty, as after exactly 512 KiB
  // of input, and still ends the stream.
  if (auto err = write(nullptr, 0); !err.empty()) return err;
  auto& s = *state_;
  if (auto err = s.submit(true); !err.empty()) return err;
  unsigned char trailer[8];
  for (int i = 0; i < 4; ++i) {
    // Both values go out lowest byte first, and the length wraps at 4 GiB: 5 GiB of input is
    // stored as 1 GiB.
    trailer[i] = static_cast<unsigned char>(s.crc >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(s.total_in >> (8 * i));
  }
  return s.emit(reinterpret_cast<const char*>(trailer), sizeof trailer);
}

}  // namespace tarnwell
