// Packet coding speed: run-length and deflate packets, encode and decode,
// on 1 MiB of random, zero and CSV-like data at 2048- and 16384-byte
// messages, beside plain zlib compress2 at the same level. After the runs
// the deflate packet encoder's speed relative to compress2 on the same data
// is measured in interleaved pairs (encoder, compress2, ...) and printed as
// min / median / max per data kind and message size; on CSV-like data the
// median is judged against 0.9, the target of deflate transfers.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/common/figures.h"
#include "commcore/comm_context.h"
#include "commcore/message/message_factory.h"
#include "commcore/message/packets.h"

namespace {

constexpr std::size_t kDataSize = 1 << 20;

// Any kind other than "random" or "zero" gets the CSV-like text. The fixed seed 1234 makes the
// bytes for a kind the same on every run.
std::vector<uint8_t> MakeData(const std::string& kind) {
  std::mt19937 rng(1234);
  std::vector<uint8_t> d(kDataSize);
  if (kind == "random") {
    // rng() yields 32-bit values, and the cast keeps only the low byte of each one.
    for (auto& b : d) b = static_cast<uint8_t>(rng());
  } else if (kind == "zero") {
    std::fill(d.begin(), d.end(), 0);
  } else {
    std::string text;
    // Appends whole records until the text holds at least kDataSize bytes, so the memcpy below
    // stays inside the string. The last record is usually cut off partway. The first field is
    // 4900000000000 plus 0..999999, so always a 13-digit number.
    while (text.size() < kDataSize) {
      text.append(std::to_string(4900000000000ULL + rng() % 1000000));
      text.append(",\"ITEM-").append(std::to_string(rng() % 5000)).append("\",");
      text.append(std::to_string(rng() % 10000)).append(",").append(std::to_string(rng() % 100));
      text.append(".00,2024/").append(std::to_string(1 + rng() % 12)).append("/");
      text.append(std::to_string(1 + rng() % 28)).append("\r\n");
    }
    std::memcpy(d.data(), text.data(), kDataSize);
  }
  return d;
}

// Builds each kind at most once per process, so main's interleaved timing reuses the benchmarks'
// data. References stay valid after later inserts because std::map nodes never move.
const std::vector<uint8_t>& Data(const std::string& kind) {
  static std::map<std::string, std::vector<uint8_t>> cache;
  auto it = cache.find(kind);
  if (it == cache.end()) it = cache.emplace(kind, MakeData(kind)).first;
  return it->second;
}

// Hands out the referenced vector front to back. The vector must outlive the source, and a fresh
// source is needed for each pass.
class MemSource : public DataIterator {
 public:
  explicit MemSource(const std::vector<uint8_t>& d) : d_(d) {}
  long Read(void* buf, long cap) override {
    // Once pos_ reaches the end, n is 0, so Read then returns 0.
    long n = std::min<long>(cap, static_cast<long>(d_.size() - pos_));
    std::memcpy(buf, d_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return n;
  }
  long Write(const void*, long) override { return 0; }

 private:
  const std::vector<uint8_t>& d_;
  std::size_t pos_ = 0;
};

// Counts the bytes that decoding writes and keeps the last one, so the benchmark has a value to
// pass to DoNotOptimize.
class CountSink : public DataIterator {
 public:
  long Read(void*, long) override { return 0; }
  long Write(const void* data, long n) override {
    bytes += n;
    last = static_cast<const uint8_t*>(data)[n - 1];
    return n;
  }
  long bytes = 0;
  uint8_t last = 0;
};

// Picks the deflate or the run-length sender and returns it through the common TransPacket base,
// so the encode loops can share one code path.
TransPacket& Sender(bool deflate) {
  return deflate ? static_cast<TransPacket&>(TransDeflateData::Sender()) : static_cast<TransPacket&>(TransData::Sender());
}

// All packets of one transfer, concatenated.
std::vector<std::vector<uint8_t>> EncodeAll(bool deflate, const std::vector<uint8_t>& data, long cap) {
  // Uses the same call order as Encode: Reset, SetMode(false, cap), SetIterator, then Serialize
  // while HasMore. Each packet is kept as its own byte vector of length n. A non-positive n just
  // ends the list. It runs inside Decode's CommContext scope.
  TransPacket& p = Sender(deflate);
  MemSource src(data);
  p.Reset();
  p.SetMode(false, cap);
  p.SetIterator(&src);
  long remaining = static_cast<long>(data.size());
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buf(static_cast<std::size_t>(cap));
  while (p.HasMore(remaining)) {
    long n = p.Serialize(buf.data(), cap);
    if (n <= 0) break;
    out.emplace_back(buf.begin(), buf.begin() + n);
    // GetDataCount is the number of source bytes the last packet consumed. remaining reaches 0
    // when the whole 1 MiB has been packed.
    remaining -= p.GetDataCount();
  }
  return out;
}

// Each iteration encodes the full 1 MiB from a fresh MemSource. The output bytes are discarded,
// and only their count is kept.
void Encode(benchmark::State& state, bool deflate, const std::string& kind) {
  CommContext ctx;
  CommContext::Scope scope(ctx);
  const auto& data = Data(kind);
  const long cap = state.range(0);
  TransPacket& p = Sender(deflate);
  std::vector<uint8_t> buf(static_cast<std::size_t>(cap));
  std::size_t wire = 0;
  for (auto _ : state) {
    MemSource src(data);
    p.Reset();
    p.SetMode(false, cap);
    p.SetIterator(&src);
    long remaining = static_cast<long>(data.size());
    wire = 0;
    while (p.HasMore(remaining)) {
      long n = p.Serialize(buf.data(), cap);
      if (n <= 0) {
        state.SkipWithError("encode failed");
        return;
      }
      wire += static_cast<std::size_t>(n);
      remaining -= p.GetDataCount();
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  // Uses the wire count from the last iteration. For example, 524288 wire bytes over 1048576 input
  // bytes gives 0.5.
  state.counters["wire_ratio"] = static_cast<double>(wire) / static_cast<double>(data.size());
}

void Decode(benchmark::State& state, bool deflate, const std::string& kind) {
  CommContext ctx;
  CommContext::Scope scope(ctx);
  const auto& data = Data(kind);
  const long cap = state.range(0);
  // Packets are encoded once, outside the timed loop, so only decoding is measured.
  auto packets = EncodeAll(deflate, data, cap);
  for (auto _ : state) {
    CountSink sink;
    bool first = true;
    for (const auto& bytes : packets) {
      // The first two bytes of a packet are the little-endian message type. For example, 0x34 then
      // 0x12 gives type 0x1234. The rest of the packet goes to WireReader.
      CMessage* m = MessageFactory::CreateMessage(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)));
      auto* p = static_cast<TransPacket*>(m);
      WireReader in(bytes.data() + 2, bytes.size() - 2);
      p->Deserialize(in);
      // Only the first packet's message gets SetMode(true, cap). The later messages are decoded
      // without that call.
      if (first) p->SetMode(true, cap);
      first = false;
      p->SetIterator(&sink);
      bool ok = p->Decode() == 1;
      // The message is released before the result is checked, so the failure path does not keep
      // it.
      MessageFactory::ReleaseMessage(m);
      if (!ok) {
        state.SkipWithError("decode failed");
        return;
      }
    }
    // The decoded total must equal the 1 MiB input.
    if (sink.bytes != static_cast<long>(data.size())) state.SkipWithError("short");
    benchmark::DoNotOptimize(sink.last);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

// Plain zlib at the packets' level, one call over the same data.
void Compress2(benchmark::State& state, const std::string& kind) {
  const auto& data = Data(kind);
  // compressBound is zlib's worst-case output size, so the buffer is always large enough for
  // compress2's output.
  std::vector<uint8_t> out(compressBound(static_cast<uLong>(data.size())));
  uLongf n = 0;
  for (auto _ : state) {
    // compress2 overwrites n with the compressed length, so n is reset to the buffer size before
    // every call.
    n = static_cast<uLongf>(out.size());
    compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  state.counters["wire_ratio"] = static_cast<double>(n) / static_cast<double>(data.size());
}

// For each kind, registers encode and decode for both codings at Arg 2048 and 16384, which arrive
// as state.range(0) = cap. It also registers one compress2 benchmark with no argument. Across the
// three kinds that makes 15 benchmarks and 27 runs.
void RegisterAll() {
  for (const char* kind : {"random", "zero", "csv"}) {
    std::string k = kind;
    for (bool deflate : {false, true}) {
      std::string coding = deflate ? "deflate" : "runlength";
      benchmark::RegisterBenchmark(("encode/" + coding + "/" + k).c_str(),
                                   [=](benchmark::State& s) { Encode(s, deflate, k); })
          ->Arg(2048)->Arg(16384)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("decode/" + coding + "/" + k).c_str(),
                                   [=](benchmark::State& s) { Decode(s, deflate, k); })
          ->Arg(2048)->Arg(16384)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("zlib_compress2/" + k).c_str(), [=](benchmark::State& s) { Compress2(s, k); })
        ->Unit(benchmark::kMillisecond);
  }
}

// Seconds for `passes` deflate packet encodings of `data` at `cap`.
double TimeEncode(const std::vector<uint8_t>& data, long cap, int passes) {
  // Needs its own CommContext scope, as Encode does.
  CommContext ctx;
  CommContext::Scope scope(ctx);
  TransPacket& p = Sender(true);
  std::vector<uint8_t> buf(static_cast<std::size_t>(cap));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < passes; ++i) {
    MemSource src(data);
    p.Reset();
    p.SetMode(false, cap);
    p.SetIterator(&src);
    long remaining = static_cast<long>(data.size());
    while (p.HasMore(remaining)) {
      // A failed Serialize returns 0, and main turns that into a ratio of 0.
      if (p.Serialize(buf.data(), cap) <= 0) return 0;
      remaining -= p.GetDataCount();
    }
    benchmark::DoNotOptimize(buf.data());
  }
  // The time covers the per-pass setup as well as the Serialize calls.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double TimeCompress2(const std::vector<uint8_t>& data, int passes) {
  std::vector<uint8_t> out(compressBound(static_cast<uLong>(data.size())));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < passes; ++i) {
    uLongf n = static_cast<uLongf>(out.size());
    compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
    benchmark::DoNotOptimize(out.data());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  // Runs after RegisterAll, so a benchmark filter given on the command line applies to the
  // benchmarks registered above.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  constexpr int kPairs = 7;
  constexpr int kPasses = 8;
  std::printf("\nDeflate packet encoding speed / zlib compress2 (same level, same data), %d interleaved pairs of "
              "%d passes over 1 MiB:\n",
              kPairs, kPasses);
  qk::bench::PrintLoad("now");
  bool met = true;
  for (const char* kind : {"random", "zero", "csv"}) {
    const auto& data = Data(kind);
    for (long cap : {2048L, 16384L}) {
      std::vector<double> ratio;
      // Each pair times 8 encoder passes and then 8 compress2 passes over the same MiB, so a slow
      // change in machine load falls on both sides alike. This gives 7 ratios per kind and cap.
      for (int i = 0; i < kPairs; ++i) {
        const double e = TimeEncode(data, cap, kPasses);
        const double z = TimeCompress2(data, kPasses);
        // The ratio is compress2 time over encoder time, so above 1 means the encoder is faster.
        // For example, z = 0.9 s and e = 1.0 s gives 0.9, exactly the CSV target.
        ratio.push_back(e > 0 ? z / e : 0);
      }
      const std::string label = std::string(kind) + " " + std::to_string(cap) + "-byte messages";
      if (std::string(kind) == "csv") {
        // met stays true only if both message sizes on CSV data pass.
        met &= qk::bench::Verdict(label, qk::bench::SpreadOf(ratio), qk::bench::Goal::kAtLeast, 0.9);
      } else {
        std::printf("  %-28s %s\n", label.c_str(), qk::bench::Describe(qk::bench::SpreadOf(ratio)).c_str());
      }
    }
  }
  std::printf("all targets: %s\n", met ? "met" : "NOT met");
  benchmark::Shutdown();
  return 0;
}
