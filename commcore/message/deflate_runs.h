#pragma once
// Deflate packets for large transfers, compressed on several threads and
// byte for byte what the one zlib stream of the packet coder gives.
//
// The packet coder deflates each chunk it reads with a sync flush, so every
// chunk ends on a byte boundary with nothing carried over but the window of
// the last 32 KiB of input. A raw deflate stream primed with those 32 KiB as
// its dictionary and given the same chunk therefore produces the same block
// (zlib never lets bytes past the input decide a match), and the same sync
// marker. Workers compress runs of consecutive chunks that way; the sender
// then lays the blocks and markers into packets exactly as the single
// stream's calls would have: a block cut at the end of a packet defers its
// marker to the next call, a marker cut there is followed by one more empty
// stored block, and the stream ends with an empty final block and the
// Adler-32 of all input.
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "commcore/message/data_iterator.h"

// A run of consecutive chunks and what a worker made of them.
struct DeflateRun {
  std::vector<uint8_t> input;  // the dictionary, then the chunks
  std::size_t dictionary = 0;
  std::vector<uint32_t> chunk_sizes;
  // Results, per chunk in order: its block, then its sync marker.
  std::vector<uint8_t> output;
  std::vector<uint32_t> block_bytes;
  std::vector<uint32_t> marker_bytes;
  bool ok = false;
  std::atomic<bool> cancelled{false};
  bool done = false;  // guarded by the pool's lock

  // Compresses the run on the calling thread with `z` (a raw deflate stream
  // at the packet coder's settings; reset here).
  void Compress(z_stream& z);
};

// Worker threads that compress runs, in any order.
class DeflatePool {
 public:
  explicit DeflatePool(int workers);
  ~DeflatePool();  // abandons queued runs and joins the workers
  DeflatePool(const DeflatePool&) = delete;
  DeflatePool& operator=(const DeflatePool&) = delete;

  int workers() const { return static_cast<int>(threads_.size()); }
  void Submit(std::shared_ptr<DeflateRun> run);
  // Returns once `run` is done.
  void Wait(DeflateRun& run);

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::shared_ptr<DeflateRun>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// One deflate stream of packets, its chunks compressed by a pool.
// REQUIRES: one thread (the sender) calls everything but the pool's work.
class ParallelDeflater {
 public:
  explicit ParallelDeflater(DeflatePool& pool) : pool_(pool) {}
  ~ParallelDeflater() { Stop(); }
  ParallelDeflater(const ParallelDeflater&) = delete;
  ParallelDeflater& operator=(const ParallelDeflater&) = delete;

  // A new stream over at most `total` bytes of `source`, read `chunk` bytes
  // at a time (the source is read ahead, on the calling thread).
  void Start(DataIterator* source, long total, long chunk);
  // Abandons the stream and the runs in flight.
  void Stop();

  enum class Fill { kOk, kSourceFailed, kDeflateFailed };
  // The payload of one packet: what the single stream's calls put into
  // `space` bytes (they stop with fewer than 7 left or at the stream's end).
  Fill FillPacket(uint8_t* out, long space, long* produced, long* consumed, bool* ended);

 private:
  struct Chunk {
    const uint8_t* block;
    uint32_t block_bytes;
    const uint8_t* marker;
    uint32_t marker_bytes;
    uint32_t input_bytes;
  };
  enum class Next { kChunk, kEnd, kSourceFailed, kDeflateFailed };
  void TopUp();
  Next NextChunk(Chunk* chunk);
  long Process(uint8_t* out, long room, const Chunk& chunk);
  long Continue(uint8_t* out, long room);
  long Finish(uint8_t* out, long room);
  long Put(uint8_t* out, long room, const uint8_t* bytes, std::size_t n);

  DeflatePool& pool_;
  DataIterator* source_ = nullptr;
  long chunk_ = 0;
  uint64_t read_left_ = 0;
  bool source_done_ = false;
  bool source_failed_ = false;
  std::vector<uint8_t> history_;  // the last 32 KiB read
  uLong adler_ = 1;
  std::deque<std::shared_ptr<DeflateRun>> runs_;
  std::size_t run_at_ = 0;   // next chunk of runs_.front()
  std::size_t run_out_ = 0;  // its output offset
  // What the single stream's zlib state would hold between calls.
  bool header_due_ = true;
  bool flush_open_ = false;  // the last call filled its room
  std::vector<uint8_t> pending_;
  std::size_t pending_at_ = 0;
  bool marker_due_ = false;
  std::vector<uint8_t> due_marker_;
};
