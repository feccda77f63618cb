#include "commcore/message/deflate_runs.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kWindow = 32768;        // the deflate window
constexpr std::size_t kRunBytes = 64 * 1024;  // input of one run
constexpr long kMinSpace = 7;                 // as the packet coder: room for a whole marker

// The settings of the packet coder's stream (deflateInit at the default
// level), without the zlib wrapper.
int InitRaw(z_stream& z) {
  z = z_stream{};
  return deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
}

// Bytes of the stream that do not depend on the data, as this zlib makes
// them: the zlib header, the empty final block after a flush, and the empty
// stored block a flush adds when it is repeated.
struct FixedBytes {
  std::vector<uint8_t> header;
  std::vector<uint8_t> final_block;
  std::vector<uint8_t> extra_marker;
};

const FixedBytes& Fixed() {
  static const FixedBytes fixed = [] {
    FixedBytes f;
    uint8_t out[64];
    z_stream z{};
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) == Z_OK) {
      z.next_out = out;
      z.avail_out = sizeof out;
      deflate(&z, Z_FINISH);  // header, final block, Adler-32 of nothing
      const std::size_t n = sizeof out - z.avail_out;
      if (n >= 6) {
        f.header.assign(out, out + 2);
        f.final_block.assign(out + 2, out + n - 4);
      }
      deflateEnd(&z);
    }
    if (InitRaw(z) == Z_OK) {
      z.next_out = out;
      z.avail_out = sizeof out;
      deflate(&z, Z_SYNC_FLUSH);
      f.extra_marker.assign(out, out + (sizeof out - z.avail_out));
      deflateEnd(&z);
    }
    return f;
  }();
  return fixed;
}

}  // namespace

// ------------------------------------------------------------------ DeflateRun

void DeflateRun::Compress(z_stream& z) {
  ok = false;
  output.clear();
  block_bytes.clear();
  marker_bytes.clear();
  if (deflateReset(&z) != Z_OK) return;
  if (dictionary > 0 &&
      deflateSetDictionary(&z, input.data(), static_cast<uInt>(dictionary)) != Z_OK) {
    return;
  }
  // Room for every chunk at once: the buffer is taken once, and stays below
  // the size the allocator would map (and unmap, at a cost to every
  // processor the process runs on) for each run.
  std::size_t rooms = 0;
  for (uint32_t size : chunk_sizes) rooms += compressBound(size) + 64;
  output.reserve(rooms);
  std::size_t in_at = dictionary;
  for (uint32_t size : chunk_sizes) {
    if (cancelled.load()) return;
    const std::size_t room = compressBound(size) + 64;
    const std::size_t at = output.size();
    output.resize(at + room);
    z.next_in = input.data() + in_at;
    z.avail_in = size;
    z.next_out = output.data() + at;
    z.avail_out = static_cast<uInt>(room);
    // The chunk's block, then (as a sync flush ends it) the marker.
    if (deflate(&z, Z_BLOCK) != Z_OK || z.avail_in != 0) return;
    const std::size_t block = room - z.avail_out;
    if (deflate(&z, Z_SYNC_FLUSH) != Z_OK || z.avail_out == 0) return;
    const std::size_t marker = room - z.avail_out - block;
    output.resize(at + block + marker);
    block_bytes.push_back(static_cast<uint32_t>(block));
    marker_bytes.push_back(static_cast<uint32_t>(marker));
    in_at += size;
  }
  ok = true;
}

// ----------------------------------------------------------------- DeflatePool

DeflatePool::DeflatePool(int workers) {
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

DeflatePool::~DeflatePool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    for (auto& run : queue_) run->done = true;
    queue_.clear();
  }
  work_cv_.notify_all();
  done_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void DeflatePool::Submit(std::shared_ptr<DeflateRun> run) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(run));
  }
  work_cv_.notify_one();
}

void DeflatePool::Wait(DeflateRun& run) {
  std::unique_lock<std::mutex> lock(mu_);
  done_cv_.wait(lock, [&] { return run.done; });
}

void DeflatePool::Work() {
  z_stream z;
  const bool ready = InitRaw(z) == Z_OK;
  for (;;) {
    std::shared_ptr<DeflateRun> run;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      run = std::move(queue_.front());
      queue_.pop_front();
    }
    if (ready && !run->cancelled.load()) run->Compress(z);
    {
      std::lock_guard<std::mutex> lock(mu_);
      run->done = true;
    }
    done_cv_.notify_all();
  }
  if (ready) deflateEnd(&z);
}

// ------------------------------------------------------------ ParallelDeflater

void ParallelDeflater::Start(DataIterator* source, long total, long chunk) {
  Stop();
  source_ = source;
  chunk_ = chunk;
  read_left_ = total > 0 ? static_cast<uint64_t>(total) : 0;
  source_done_ = false;
  source_failed_ = false;
  history_.clear();
  adler_ = adler32(0, nullptr, 0);
  header_due_ = true;
  flush_open_ = false;
  pending_.clear();
  pending_at_ = 0;
  marker_due_ = false;
  due_marker_.clear();
}

void ParallelDeflater::Stop() {
  for (auto& run : runs_) run->cancelled.store(true);
  runs_.clear();
  run_at_ = 0;
  run_out_ = 0;
  source_ = nullptr;
}

// Reads runs ahead while few are in flight: the chunks are read as the
// single stream would read them, each up to the chunk size and never past
// the bytes to send.
void ParallelDeflater::TopUp() {
  const std::size_t depth = 2 * static_cast<std::size_t>(pool_.workers()) + 1;
  while (runs_.size() < depth && source_ != nullptr && !source_done_ && !source_failed_ &&
         read_left_ > 0) {
    auto run = std::make_shared<DeflateRun>();
    // The whole run in one buffer (see DeflateRun::Compress).
    run->input.reserve(history_.size() + kRunBytes + static_cast<std::size_t>(chunk_));
    run->input = history_;
    run->dictionary = history_.size();
    std::size_t in_run = 0;
    while (in_run < kRunBytes && read_left_ > 0) {
      const long want =
          static_cast<long>(std::min<uint64_t>(static_cast<uint64_t>(chunk_), read_left_));
      const std::size_t at = run->input.size();
      run->input.resize(at + static_cast<std::size_t>(want));
      const long got = source_->Read(run->input.data() + at, want);
      if (got < 0 || got > want) {
        run->input.resize(at);
        source_failed_ = true;
        break;
      }
      run->input.resize(at + static_cast<std::size_t>(got));
      if (got == 0) {
        source_done_ = true;
        break;
      }
      adler_ = adler32(adler_, run->input.data() + at, static_cast<uInt>(got));
      run->chunk_sizes.push_back(static_cast<uint32_t>(got));
      read_left_ -= static_cast<uint64_t>(got);
      in_run += static_cast<std::size_t>(got);
    }
    const std::size_t keep = std::min(kWindow, run->input.size());
    history_.assign(run->input.end() - static_cast<long>(keep), run->input.end());
    if (run->chunk_sizes.empty()) break;
    pool_.Submit(run);
    runs_.push_back(std::move(run));
  }
}

ParallelDeflater::Next ParallelDeflater::NextChunk(Chunk* chunk) {
  // The run whose chunks were all laid out goes only now: the chunk handed
  // out before was still in use until this call.
  if (!runs_.empty() && run_at_ == runs_.front()->chunk_sizes.size()) {
    runs_.pop_front();
    run_at_ = 0;
    run_out_ = 0;
  }
  TopUp();
  if (runs_.empty()) return source_failed_ ? Next::kSourceFailed : Next::kEnd;
  DeflateRun& run = *runs_.front();
  pool_.Wait(run);
  if (!run.ok) return Next::kDeflateFailed;
  chunk->block = run.output.data() + run_out_;
  chunk->block_bytes = run.block_bytes[run_at_];
  chunk->marker = chunk->block + chunk->block_bytes;
  chunk->marker_bytes = run.marker_bytes[run_at_];
  chunk->input_bytes = run.chunk_sizes[run_at_];
  run_out_ += chunk->block_bytes + chunk->marker_bytes;
  ++run_at_;
  return Next::kChunk;
}

long ParallelDeflater::Put(uint8_t* out, long room, const uint8_t* bytes, std::size_t n) {
  const long k =
      static_cast<long>(std::min<std::size_t>(n, static_cast<std::size_t>(std::max(room, 0L))));
  if (k > 0) std::memcpy(out, bytes, static_cast<std::size_t>(k));
  return k;
}

// One deflate call with a chunk and a sync flush: the block goes out as far
// as it fits; a block that fills the room leaves its marker for the next
// call, a marker that fills it is completed there (and followed by one more
// empty stored block).
long ParallelDeflater::Process(uint8_t* out, long room, const Chunk& chunk) {
  long w = 0;
  if (header_due_) {
    w += Put(out, room, Fixed().header.data(), Fixed().header.size());
    header_due_ = false;
  }
  const long b = Put(out + w, room - w, chunk.block, chunk.block_bytes);
  w += b;
  if (b < static_cast<long>(chunk.block_bytes) || w == room) {
    pending_.assign(chunk.block + b, chunk.block + chunk.block_bytes);
    pending_at_ = 0;
    due_marker_.assign(chunk.marker, chunk.marker + chunk.marker_bytes);
    marker_due_ = true;
    flush_open_ = true;
    return w;
  }
  const long m = Put(out + w, room - w, chunk.marker, chunk.marker_bytes);
  w += m;
  if (w == room) {
    pending_.assign(chunk.marker + m, chunk.marker + chunk.marker_bytes);
    pending_at_ = 0;
    marker_due_ = false;
    flush_open_ = true;
  } else {
    flush_open_ = false;
  }
  return w;
}

// A call after one that filled its room: what is still held goes out; when
// room is left the flush ends with a marker (the one held back, or one more
// empty stored block).
long ParallelDeflater::Continue(uint8_t* out, long room) {
  long w = Put(out, room, pending_.data() + pending_at_, pending_.size() - pending_at_);
  pending_at_ += static_cast<std::size_t>(w);
  if (w == room) {
    flush_open_ = true;
    return w;
  }
  const std::vector<uint8_t> marker = marker_due_ ? due_marker_ : Fixed().extra_marker;
  marker_due_ = false;
  const long m = Put(out + w, room - w, marker.data(), marker.size());
  w += m;
  pending_.assign(marker.begin() + m, marker.end());
  pending_at_ = 0;
  flush_open_ = w == room;
  return w;
}

// The end of the stream: the empty final block and the Adler-32.
long ParallelDeflater::Finish(uint8_t* out, long room) {
  std::vector<uint8_t> tail;
  if (header_due_) tail = Fixed().header;
  header_due_ = false;
  tail.insert(tail.end(), Fixed().final_block.begin(), Fixed().final_block.end());
  for (int shift : {24, 16, 8, 0}) tail.push_back(static_cast<uint8_t>(adler_ >> shift));
  if (static_cast<long>(tail.size()) > room) return -1;  // only a tiny packet could be too small
  return Put(out, room, tail.data(), tail.size());
}

ParallelDeflater::Fill ParallelDeflater::FillPacket(uint8_t* out, long space, long* produced,
                                                    long* consumed, bool* ended) {
  long w = 0;
  long in = 0;
  *ended = false;
  while (space - w >= kMinSpace && !*ended) {
    uint8_t* o = out + w;
    const long room = space - w;
    if (flush_open_) {
      w += Continue(o, room);
      continue;
    }
    Chunk chunk;
    switch (NextChunk(&chunk)) {
      case Next::kChunk:
        w += Process(o, room, chunk);
        in += chunk.input_bytes;
        break;
      case Next::kEnd: {
        const long n = Finish(o, room);
        if (n < 0 || Fixed().final_block.empty()) return Fill::kDeflateFailed;
        w += n;
        *ended = true;
        break;
      }
      case Next::kSourceFailed:
        return Fill::kSourceFailed;
      case Next::kDeflateFailed:
        return Fill::kDeflateFailed;
    }
  }
  *produced = w;
  *consumed = in;
  return Fill::kOk;
}
