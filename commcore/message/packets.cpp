#include "commcore/message/packets.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "commcore/comm_context.h"

namespace {

constexpr std::size_t kRefillLimit = 4090;  // bytes the run-length coder stages at most
constexpr std::size_t kLowWater = 127;       // fewer staged bytes than this: refill
constexpr uint8_t kRunRecord = 65;           // 'A'
constexpr int kMaxLiteral = 64;
constexpr int kMaxFollowers = 126;
constexpr long kMaxPacket = 0xFFFF + TransPacket::kHeaderSize;  // the payload length is a u16
// Deflate is only called with room for a whole flush marker and more: a
// flush that ends exactly at the end of the room is carried on in the next
// call, and with less room every call would only repeat the marker.
constexpr long kMinDeflateSpace = 7;

// Neighbours that differ among the 64 bytes from p (63 comparisons; p[64]
// must be readable).
int ChangesIn64(const uint8_t* p) {
#if defined(__SSE2__)
  uint64_t same = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i + 1));
    const int equal = _mm_movemask_epi8(_mm_cmpeq_epi8(a, b));
    same |= static_cast<uint64_t>(static_cast<uint16_t>(equal)) << (16 * i);
  }
  same &= ~(uint64_t{1} << 63);  // the 64th comparison is past the window
  same = same - ((same >> 1) & 0x5555555555555555ull);
  same = (same & 0x3333333333333333ull) + ((same >> 2) & 0x3333333333333333ull);
  same = (same + (same >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return 63 - static_cast<int>((same * 0x0101010101010101ull) >> 56);
#else
  int changes = 0;
  for (int i = 0; i < kMaxLiteral - 1; ++i) changes += p[i] != p[i + 1];
  return changes;
#endif
}

}  // namespace

// The processors this process may run on (its affinity mask, which a
// container or `taskset` narrows), not every processor of the machine.
static int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// Threads of the whole machine that are runnable now (the fourth field of
// /proc/loadavg, "running/total", which counts the caller); -1 when unknown.
static int RunnableThreads() {
  std::FILE* f = std::fopen("/proc/loadavg", "re");
  if (f == nullptr) return -1;
  double a = 0, b = 0, c = 0;
  int running = -1, total = 0;
  if (std::fscanf(f, "%lf %lf %lf %d/%d", &a, &b, &c, &running, &total) != 5) running = -1;
  std::fclose(f);
  return running;
}

// Workers pay off only on processors that would otherwise idle. With as
// many runnable threads as usable processors (many transfers at once, or
// other work) the single stream is cheaper: the workers' dictionary priming
// and hand-offs would only add to what the busy processors must do.
static bool IdleProcessors() {
  const int running = RunnableThreads();
  return running < 0 || running < UsableProcessors();
}

// Large deflate transfers in small chunks go to the workers.
long g_parallel_min_bytes = 1 << 20;
int g_parallel_workers = -1;  // -1: from the processors
constexpr long kParallelMaxChunk = 8192;   // well below a block's symbol limit
constexpr long kParallelMinCapacity = 256;

PacketContext& PacketContext::Current() { return CommContext::Current().Get<PacketContext>(); }

DeflatePool* PacketContext::Pool() {
  if (!deflate_pool) {
    int workers = g_parallel_workers;
    if (workers < 0) workers = std::clamp(UsableProcessors() - 1, 0, 4);
    if (workers < 1) return nullptr;
    deflate_pool = std::make_unique<DeflatePool>(workers);
  }
  return deflate_pool.get();
}

// ---------------------------------------------------------------- TransPacket

TransPacket::TransPacket(uint16_t id) : CMessage(id), ctx_(PacketContext::Current()) {}

bool TransPacket::Deserialize(WireReader& in) {
  number_ = in.U16();
  uint16_t length = in.U16();
  data_count_ = in.U32();
  payload_ = in.Take(length);
  if (!in.ok() || payload_ == nullptr) return false;
  payload_length_ = length;
  return true;
}

std::string TransPacket::Dump() {
  char text[32];
  std::snprintf(text, sizeof text, "seq=%u", number_);
  return CMessage::Dump() + text;
}

void TransPacket::Reset() {
  number_ = 0;
  payload_length_ = 0;
  data_count_ = 0;
  payload_ = nullptr;
  iterator_ = nullptr;
  source_left_ = LONG_MAX;
  expected_ = LONG_MAX;
}

void TransPacket::SetMode(bool decode, long chunk) {
  decode_ = decode;
  chunk_ = chunk;
}

void TransPacket::WriteHeader(uint8_t* buffer) {
  WireWriter out(buffer);
  out.U16(id_);
  out.U16(number_);
  out.U16(static_cast<uint16_t>(payload_length_));
  out.U32(data_count_);
}

// ------------------------------------------------------------------ TransData

struct TransData::Record {
  int size = 0;   // 0 for an error record
  int data = 0;   // data bytes it stands for
  bool last = false;
  bool error = false;
};

TransData::TransData() : TransPacket(MSG_TRANS_DATA) {}

TransData& TransData::Sender() {
  PacketContext& c = PacketContext::Current();
  if (!c.sender_data) c.sender_data = std::make_unique<TransData>();
  return *c.sender_data;
}

void TransData::Reset() {
  TransPacket::Reset();
  pos_ = fill_ = 0;
}

bool TransData::HasMore(long remaining) {
  long staged = static_cast<long>(fill_ - pos_);
  source_left_ = std::max(0L, remaining - staged);
  return remaining > 0;
}

// Moves the unread bytes to the front and reads up to the limit. False (and
// an empty buffer) when the source fails or gives more than asked for.
bool TransData::Refill() {
  uint8_t* buf = ctx_.staging.data();
  std::size_t keep = fill_ - pos_;
  if (keep != 0 && pos_ != 0) std::memmove(buf, buf + pos_, keep);
  pos_ = 0;
  fill_ = keep;
  while (iterator_ != nullptr && fill_ < kRefillLimit && source_left_ > 0) {
    long want = static_cast<long>(std::min<std::size_t>(kRefillLimit - fill_, static_cast<std::size_t>(source_left_)));
    long got = iterator_->Read(buf + fill_, want);
    if (got < 0 || got > want) {
      pos_ = fill_ = 0;
      return false;
    }
    if (got == 0) break;
    fill_ += static_cast<std::size_t>(got);
    source_left_ -= got;
  }
  if (fill_ != 0) buf[fill_] = static_cast<uint8_t>(buf[fill_ - 1] + 1);  // stops every run
  return true;
}

void TransData::Choose(uint8_t* out, Record& rec) {
  uint8_t* buf = ctx_.staging.data();
  rec = Record{};
  if (fill_ - pos_ < kLowWater && !Refill()) {
    rec.error = true;
    return;
  }
  std::size_t left = fill_ - pos_;
  if (left <= static_cast<std::size_t>(kMaxLiteral)) {
    out[0] = static_cast<uint8_t>(left);
    if (left != 0) std::memcpy(out + 1, buf + pos_, left);
    rec.size = static_cast<int>(left) + 1;
    rec.data = static_cast<int>(left);
    rec.last = true;
    pos_ = fill_ = 0;
    return;
  }
  if (ChangesIn64(buf + pos_) > 30) {
    out[0] = kMaxLiteral;
    std::memcpy(out + 1, buf + pos_, kMaxLiteral);
    rec.size = kMaxLiteral + 1;
    rec.data = kMaxLiteral;
    pos_ += kMaxLiteral;
    rec.last = pos_ == fill_;
    return;
  }
  std::memset(out, 0, 65);
  out[0] = kRunRecord;
  rec.size = 65;
  for (int pair = 0; pair < 32; ++pair) {
    uint8_t b = buf[pos_];
    int followers = 0;
    while (followers < kMaxFollowers && buf[pos_ + 1 + followers] == b) ++followers;
    out[1 + 2 * pair] = b;
    out[2 + 2 * pair] = static_cast<uint8_t>(followers + 1);
    rec.data += followers + 1;
    pos_ += static_cast<std::size_t>(followers) + 1;
    if (fill_ > kLowWater && fill_ - pos_ < kLowWater && !Refill()) {
      rec = Record{};
      rec.error = true;
      return;
    }
    if (pos_ == fill_) {
      rec.last = true;
      return;
    }
  }
}

long TransData::Serialize(uint8_t* buffer, long capacity) {
  if (capacity < 75) return 0;
  capacity = std::min(capacity, kMaxPacket);
  payload_length_ = 0;
  data_count_ = 0;
  if (capacity != 75) {
    Record rec;
    while (payload_length_ < capacity - 75) {
      // Records go straight into the packet: at least 76 bytes of room.
      Choose(buffer + kHeaderSize + payload_length_, rec);
      if (rec.error) return QKCOMM_INCOMPLETE;
      payload_length_ += rec.size;
      data_count_ += static_cast<uint32_t>(rec.data);
      if (rec.last) break;
    }
  }
  WriteHeader(buffer);
  ++number_;
  return payload_length_ + kHeaderSize;
}

int TransData::Decode() {
  if (iterator_ == nullptr) return 0;
  const uint8_t* p = payload_;
  const uint8_t* end = payload_ + payload_length_;
  // The packet's data are gathered in the staging buffer and handed to the
  // sink in large pieces; what was gathered still goes out when a later
  // record is refused.
  uint8_t* out = ctx_.staging.data();
  const std::size_t room = PacketContext::kStagingSize;
  std::size_t gathered = 0;
  long written = 0;
  auto flush = [&]() {
    if (gathered == 0) return true;
    const long n = static_cast<long>(gathered);
    gathered = 0;
    return iterator_->Write(out, n) == n;
  };
  bool ok = true;
  while (p < end) {
    uint8_t first = *p++;
    long n;
    if (first <= kMaxLiteral) {
      if (end - p < first) {
        ok = false;
        break;
      }
      n = first;
      if (n > expected_ - written) {
        ok = false;
        break;
      }
      if (gathered + static_cast<std::size_t>(n) > room && !flush()) return 0;
      std::memcpy(out + gathered, p, static_cast<std::size_t>(n));
      p += first;
    } else if (first == kRunRecord) {
      if (end - p < 64) {
        ok = false;
        break;
      }
      n = 0;
      bool bad = false;
      for (int pair = 0; pair < 32; ++pair) {
        const uint8_t count = p[2 * pair + 1];
        if (count == 0) break;
        if (count >= 128) {
          bad = true;
          break;
        }
        n += count;
      }
      if (bad || n > expected_ - written) {
        ok = false;
        break;
      }
      if (gathered + static_cast<std::size_t>(n) > room && !flush()) return 0;
      uint8_t* at = out + gathered;
      for (int pair = 0; pair < 32; ++pair) {
        const uint8_t count = p[2 * pair + 1];
        if (count == 0) break;
        std::memset(at, p[2 * pair], count);
        at += count;
      }
      p += 64;
    } else {
      ok = false;
      break;
    }
    gathered += static_cast<std::size_t>(n);
    written += n;
  }
  if (!flush() || !ok) return 0;
  if (written != static_cast<long>(data_count_)) return 0;
  return 1;
}

// ----------------------------------------------------------- TransDeflateData

TransDeflateData::TransDeflateData() : TransPacket(MSG_TRANS_DEFLATE_DATA) {}

TransDeflateData::~TransDeflateData() = default;

void TransDeflateData::SetParallelForTest(long min_bytes, int workers) {
  g_parallel_min_bytes = min_bytes;
  g_parallel_workers = workers;
}

void TransDeflateData::DecideParallel(long capacity) {
  parallel_decided_ = true;
  const long chunk = std::min<long>(chunk_ > 0 ? chunk_ : static_cast<long>(PacketContext::kStagingSize),
                                    static_cast<long>(PacketContext::kStagingSize));
  if (iterator_ == nullptr || number_ != 0 || chunk > kParallelMaxChunk || capacity < kParallelMinCapacity ||
      source_left_ < g_parallel_min_bytes || ctx_.compressor.Pending()) {
    return;
  }
  // Workers set by a test always run; otherwise only while processors idle.
  if (g_parallel_workers < 0 && !IdleProcessors()) return;
  DeflatePool* pool = ctx_.Pool();
  if (pool == nullptr) return;
  if (!parallel_) parallel_ = std::make_unique<ParallelDeflater>(*pool);
  parallel_->Start(iterator_, source_left_, chunk);
  parallel_on_ = true;
  ctx_.compressor.End();  // the single stream is not used for this transfer
}

TransDeflateData& TransDeflateData::Sender() {
  PacketContext& c = PacketContext::Current();
  if (!c.sender_deflate) c.sender_deflate = std::make_unique<TransDeflateData>();
  return *c.sender_deflate;
}

void TransDeflateData::Reset() {
  TransPacket::Reset();
  stream_ended_ = false;
  StopParallel();
}

void TransDeflateData::StopParallel() {
  if (parallel_) parallel_->Stop();
  parallel_on_ = false;
  parallel_decided_ = false;
}

void TransDeflateData::SetMode(bool decode, long chunk) {
  TransPacket::SetMode(decode, chunk);
  stream_ended_ = false;
  StopParallel();
  if (decode) {
    ctx_.uncompressor.Init();
  } else {
    ctx_.compressor.Init();
  }
}

bool TransDeflateData::HasMore(long remaining) {
  source_left_ = std::max(0L, remaining - ctx_.compressor.PendingInput());
  return remaining >= 0 && !stream_ended_;
}

long TransDeflateData::Serialize(uint8_t* buffer, long capacity) {
  if (capacity < kHeaderSize + kMinDeflateSpace) return 0;
  capacity = std::min(capacity, kMaxPacket);
  if (!decode_ && !parallel_decided_) DecideParallel(capacity);
  if (parallel_on_) {
    long produced = 0;
    long consumed = 0;
    bool ended = false;
    switch (parallel_->FillPacket(buffer + kHeaderSize, capacity - kHeaderSize, &produced, &consumed, &ended)) {
      case ParallelDeflater::Fill::kOk:
        break;
      case ParallelDeflater::Fill::kSourceFailed:
        StopParallel();
        parallel_decided_ = true;
        return QKCOMM_INCOMPLETE;
      case ParallelDeflater::Fill::kDeflateFailed:
        StopParallel();
        parallel_decided_ = true;
        return 0;
    }
    payload_length_ = produced;
    data_count_ = static_cast<uint32_t>(consumed);
    source_left_ -= consumed;
    if (ended) {
      stream_ended_ = true;
      StopParallel();
      parallel_decided_ = true;
    }
    WriteHeader(buffer);
    ++number_;
    return payload_length_ + kHeaderSize;
  }
  TransCompressor& z = ctx_.compressor;
  uint8_t* staging = ctx_.staging.data();
  long space = capacity - kHeaderSize;
  payload_length_ = 0;
  data_count_ = 0;
  while (space >= kMinDeflateSpace && !stream_ended_) {
    uint8_t* out = buffer + kHeaderSize + payload_length_;
    int ok;
    if (z.Pending()) {
      ok = z.Continue(out, space);
    } else {
      long want = std::min<long>({chunk_ > 0 ? chunk_ : static_cast<long>(PacketContext::kStagingSize),
                                  static_cast<long>(PacketContext::kStagingSize), source_left_});
      long got = 0;
      if (iterator_ != nullptr && want > 0) {
        got = iterator_->Read(staging, want);
        if (got < 0 || got > want) {
          z.End();
          return QKCOMM_INCOMPLETE;
        }
        source_left_ -= got;
      }
      ok = got > 0 ? z.Process(out, space, staging, got) : z.Finish(out, space);
    }
    if (!ok) {
      z.End();
      return 0;
    }
    payload_length_ += z.Produced();
    space -= z.Produced();
    data_count_ += static_cast<uint32_t>(z.Consumed());
    if (z.StreamEnded()) {
      z.End();
      stream_ended_ = true;
    }
  }
  WriteHeader(buffer);
  ++number_;
  return payload_length_ + kHeaderSize;
}

int TransDeflateData::Decode() {
  TransUncompressor& z = ctx_.uncompressor;
  uint8_t* staging = ctx_.staging.data();
  const long step = static_cast<long>(PacketContext::kStagingSize);
  const uint8_t* in = payload_;
  long left = payload_length_;
  long produced = 0;
  data_count_ = 0;
  if (left == 0) return 1;
  if (iterator_ == nullptr || !z.Running()) return 0;
  for (;;) {
    if (!z.Process(staging, step, in, left)) {
      // No progress possible is the end of this packet's output, not an error.
      if (z.LastResult() == Z_BUF_ERROR && z.Produced() == 0 && z.Consumed() == 0) break;
      z.End();
      return 0;
    }
    long out = z.Produced();
    in += z.Consumed();
    left -= z.Consumed();
    if (out > 0) {
      if (out > expected_ - produced || iterator_->Write(staging, out) != out) {
        z.End();
        return 0;
      }
      produced += out;
    }
    if (z.LastResult() == Z_STREAM_END) {
      z.End();
      break;
    }
    if (left == 0 && out < step) break;
  }
  data_count_ = static_cast<uint32_t>(produced);
  return left == 0 ? 1 : 0;
}
