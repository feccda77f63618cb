/*
 * Owns one zlib deflate stream that turns each buffer into one complete zlib stream.
 * SetCompressLevel picks the level and CompressInit opens or resets the stream. CompressBuffer
 * then deflates one whole buffer with Z_FINISH, which leaves the stream finished, so CompressInit
 * must come before each buffer. CompressEnd frees the stream and also runs from the destructor.
 */
#include "seekbook/deflater.h"

#include <climits>

namespace qk::seekbook {

Deflater::~Deflater() { CompressEnd(); }

int Deflater::SetCompressLevel(int level) {
  int old = level_;
  level_ = level;
  return old;
}

int Deflater::CompressInit() {
  if (open_ && open_level_ == level_) {
    return deflateReset(&stream_) == Z_OK ? 0 : -1;
  }
  if (open_) {
    deflateEnd(&stream_);
    open_ = false;
  }
  stream_ = z_stream{};
  if (deflateInit(&stream_, level_) != Z_OK) return -1;
  open_ = true;
  open_level_ = level_;
  return 0;
}

int Deflater::CompressBuffer(const uint8_t* in, std::size_t in_size, std::vector<uint8_t>* out) {
  if (!open_ || in_size > UINT_MAX) return -1;
  uLong bound = deflateBound(&stream_, static_cast<uLong>(in_size));
  if (bound > UINT_MAX) return -1;
  out->resize(bound);
  stream_.next_in = const_cast<Bytef*>(in);
  stream_.avail_in = static_cast<uInt>(in_size);
  stream_.next_out = out->data();
  stream_.avail_out = static_cast<uInt>(bound);
  if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return -1;
  // avail_out counts the unused tail of the buffer, so shrinking by it keeps only the bytes
  // deflate wrote.
  out->resize(bound - stream_.avail_out);
  return 0;
}

void Deflater::CompressEnd() {
  if (open_) deflateEnd(&stream_);
  open_ = false;
  level_ = -1;
  open_level_ = -1;
}

}  // namespace qk::seekbook
