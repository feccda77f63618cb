/*
 * Wraps one zlib stream in each direction for packet transfers. Prepare points the stream at the
 * caller's buffers and records the sizes given, so Produced and Consumed are what zlib did not
 * leave behind. The compressor is used in the order Init, Process for each packet, Continue while
 * Pending, Finish until StreamEnded, then End; End also runs in the destructor. Two flags let
 * Pending and Continue pick the right flush: flush_open_ is set when a sync flush filled the
 * output, and finishing_ is set once Finish has run.
 */
#include "commcore/message/trans_zipper.h"

#include "commcore/message/packets.h"

TransZipper::TransZipper() = default;
TransZipper::~TransZipper() = default;

// For example, a 100-byte output of which zlib leaves 40 unused gives Produced 60.
void TransZipper::Prepare(uint8_t* out, long out_size, const uint8_t* in, long in_size) {
  zs_.next_out = out;
  zs_.avail_out = static_cast<uInt>(out_size);
  zs_.next_in = const_cast<Bytef*>(in);
  zs_.avail_in = static_cast<uInt>(in_size);
  out_given_ = out_size;
  in_given_ = in_size;
}

TransCompressor::~TransCompressor() { End(); }

int TransCompressor::Init() {
  End();
  // A zeroed stream has null zalloc, zfree and opaque, which tells zlib to use its default
  // allocator.
  zs_ = z_stream{};
  last_ = deflateInit(&zs_, Z_DEFAULT_COMPRESSION);
  running_ = last_ == Z_OK;
  flush_open_ = false;
  finishing_ = false;
  out_given_ = in_given_ = 0;
  return running_ ? 1 : 0;
}

void TransCompressor::End() {
  // deflateEnd is called only for a stream that deflateInit accepted, so calling End twice, or
  // after a failed Init, is harmless.
  if (running_) deflateEnd(&zs_);
  running_ = false;
  flush_open_ = false;
  finishing_ = false;
}

int TransCompressor::Deflate(int flush) {
  if (!running_) return 0;
  last_ = deflate(&zs_, flush);
  // A flush that filled the output may not be complete: the next call
  // writes the rest.
  flush_open_ = last_ == Z_OK && zs_.avail_out == 0;
  return (last_ == Z_OK || last_ == Z_STREAM_END) ? 1 : 0;
}

int TransCompressor::Process(uint8_t* out, long out_size, const uint8_t* in, long in_size) {
  Prepare(out, out_size, in, in_size);
  return Deflate(Z_SYNC_FLUSH);
}

int TransCompressor::Continue(uint8_t* out, long out_size) {
  // Feeds back the input that zlib left unread in the stream, so the caller passes only a new
  // output buffer.
  Prepare(out, out_size, zs_.next_in, zs_.avail_in);
  // Once finishing, zlib takes nothing but more finishing.
  return Deflate(finishing_ ? Z_FINISH : Z_SYNC_FLUSH);
}

int TransCompressor::Finish(uint8_t* out, long out_size) {
  Prepare(out, out_size, zs_.next_in, zs_.avail_in);
  finishing_ = true;
  return Deflate(Z_FINISH);
}

TransCompressor& TransCompressor::Instance() { return PacketContext::Current().compressor; }

TransUncompressor::~TransUncompressor() { End(); }

int TransUncompressor::Init() {
  End();
  zs_ = z_stream{};
  last_ = inflateInit(&zs_);
  running_ = last_ == Z_OK;
  out_given_ = in_given_ = 0;
  return running_ ? 1 : 0;
}

void TransUncompressor::End() {
  if (running_) inflateEnd(&zs_);
  running_ = false;
}

// A stream that was never started or has been ended returns 0 without calling zlib.
int TransUncompressor::Process(uint8_t* out, long out_size, const uint8_t* in, long in_size) {
  if (!running_) return 0;
  Prepare(out, out_size, in, in_size);
  last_ = inflate(&zs_, Z_SYNC_FLUSH);
  return (last_ == Z_OK || last_ == Z_STREAM_END) ? 1 : 0;
}

int TransUncompressor::Continue(uint8_t* out, long out_size) {
  (void)out;
  (void)out_size;
  return 1;
}

TransUncompressor& TransUncompressor::Instance() { return PacketContext::Current().uncompressor; }
