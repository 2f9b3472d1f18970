// One standard gzip member (deflate level 5, mtime 0, OS byte 255) compressed on several
// threads the way pigz does: the input is cut into blocks, each block is deflated on a worker
// with the previous block's last 32 KiB as its dictionary and ends with a sync flush (the last
// with finish), the pieces are written in order and the CRC-32 is combined. At most twice as
// many blocks as workers are in flight, so memory stays bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarnwell {

// The machine's cores minus two (the dump tool and the server need theirs), at least one.
unsigned default_compress_workers();

class ParallelGzipEncoder {
 public:
  // Receives the compressed bytes in order; answers 0 or the errno of its failure.
  using Output = std::function<int(const char* data, std::size_t size)>;

  ParallelGzipEncoder(unsigned workers, Output output);
  // Stops the workers; an unfinished stream is left as it is.
  ~ParallelGzipEncoder();
  ParallelGzipEncoder(const ParallelGzipEncoder&) = delete;
  ParallelGzipEncoder& operator=(const ParallelGzipEncoder&) = delete;

  // Empty on success, else the failure's text.
  std::string write(const char* data, std::size_t size);
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwell
