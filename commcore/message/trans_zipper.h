#pragma once
// The zlib streams of the deflate packets: one compressor and one
// uncompressor per connection context, each carrying one stream across all
// packets of a transfer (sync flush per packet, so the dictionary is shared
// by the whole transfer).
#include <zlib.h>

#include <cstdint>

#include "platform/export.h"

class QK_EXPORT TransZipper {
 public:
  TransZipper();
  virtual ~TransZipper();
  TransZipper(const TransZipper&) = delete;
  TransZipper& operator=(const TransZipper&) = delete;

  // Ends a running stream, then starts a new one. 1 on success.
  virtual int Init() = 0;
  virtual void End() = 0;
  // One deflate or inflate call with sync flush from `in` into `out`.
  // 1 when zlib reports success or stream end.
  virtual int Process(uint8_t* out, long out_size, const uint8_t* in, long in_size) = 0;
  // Carries on with what the last call left. 1 on success.
  virtual int Continue(uint8_t* out, long out_size) = 0;

  bool Running() const { return running_; }
  int LastResult() const { return last_; }
  // Output written and input consumed by the last call.
  long Produced() const { return out_given_ - static_cast<long>(zs_.avail_out); }
  long Consumed() const { return in_given_ - static_cast<long>(zs_.avail_in); }
  // Input still held from the last call.
  long PendingInput() const { return running_ ? static_cast<long>(zs_.avail_in) : 0; }

 protected:
  void Prepare(uint8_t* out, long out_size, const uint8_t* in, long in_size);

  z_stream zs_{};
  bool running_ = false;
  int last_ = Z_OK;
  long out_given_ = 0;
  long in_given_ = 0;
};

// Deflate with the default level and the zlib wrapper.
class QK_EXPORT TransCompressor : public TransZipper {
 public:
  ~TransCompressor() override;
  int Init() override;
  void End() override;
  int Process(uint8_t* out, long out_size, const uint8_t* in, long in_size) override;
  // Deflates what the last call left (input not taken, or a flush that ran
  // out of room) with sync flush.
  int Continue(uint8_t* out, long out_size) override;
  // Finishes the stream into `out`: 1 on progress; StreamEnded() once zlib
  // has written the end.
  int Finish(uint8_t* out, long out_size);

  // True when the last call left input, unfinished flush output or an
  // unfinished end of stream behind.
  bool Pending() const { return running_ && (zs_.avail_in > 0 || flush_open_ || (finishing_ && !StreamEnded())); }
  bool StreamEnded() const { return last_ == Z_STREAM_END; }

  // The current connection context's compressor.
  static TransCompressor& Instance();

 private:
  int Deflate(int flush);
  bool flush_open_ = false;
  bool finishing_ = false;
};

class QK_EXPORT TransUncompressor : public TransZipper {
 public:
  ~TransUncompressor() override;
  int Init() override;
  void End() override;
  int Process(uint8_t* out, long out_size, const uint8_t* in, long in_size) override;
  // Nothing to carry on with: inflate takes all it is given. Returns 1.
  int Continue(uint8_t* out, long out_size) override;

  static TransUncompressor& Instance();
};
