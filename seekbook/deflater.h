#pragma once
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qk::seekbook {

// The zlib stream that compresses search-file buckets. One per build, so
// builds on several threads do not share it.
class Deflater {
 public:
  Deflater() = default;
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Level for the next CompressInit; returns the previous one.
  int SetCompressLevel(int level);
  // Starts a stream (reuses the allocated one when the level is the same,
  // which gives the same bytes as a fresh stream). -1 on failure.
  int CompressInit();
  // Deflates `in` as one complete zlib stream into *out (sized by
  // deflateBound). -1 on any deflate error or an unfinished stream.
  int CompressBuffer(const uint8_t* in, std::size_t in_size, std::vector<uint8_t>* out);
  // Ends the stream and resets the level to -1.
  void CompressEnd();

 private:
  z_stream stream_{};
  bool open_ = false;
  int level_ = -1;
  int open_level_ = -1;
};

}  // namespace qk::seekbook
