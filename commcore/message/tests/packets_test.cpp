/*
 * Drives the data packets the way both ends of a transfer do. Encode runs a sender singleton
 * through Reset, SetMode and SetIterator, then serialises while HasMore. DecodeAll builds each
 * packet through MessageFactory, checks its number and decodes it into a memory sink. Round trips
 * cover both codings over generated data, capacities and source read sizes, while CRCs and golden
 * bytes pin the exact wire output, and parallel deflate must match the single stream. Other tests
 * cover decoder rejections, source failures, the announced byte limit, packet-number wrap, and two
 * contexts encoding on separate threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commcore/comm_context.h"
#include "commcore/message/message_factory.h"
#include "commcore/message/packets.h"
#include "commcore/message/tests/test_util.h"

using testutil::Hex;

namespace {

// Reads from memory, optionally in small pieces or failing at an offset.
class MemSource : public DataIterator {
 public:
  // piece caps each read. fail_at makes every read at or past that offset return -1. overdeliver
  // is added to every nonzero count, so a read reports more bytes than it copied.
  explicit MemSource(std::vector<uint8_t> data, long piece = 0, long fail_at = -1, long overdeliver = 0)
      : data_(std::move(data)), piece_(piece), fail_at_(fail_at), overdeliver_(overdeliver) {}
  long Read(void* buffer, long capacity) override {
    if (fail_at_ >= 0 && pos_ >= fail_at_) return -1;
    long n = std::min<long>(capacity, static_cast<long>(data_.size()) - pos_);
    if (piece_ > 0) n = std::min(n, piece_);
    std::memcpy(buffer, data_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    max_asked_ = std::max(max_asked_, capacity);
    // A zero read stays zero, so the end of the data is never overstated.
    return n > 0 ? n + overdeliver_ : n;
  }
  long Write(const void*, long) override { return 0; }
  long pos() const { return pos_; }

 private:
  std::vector<uint8_t> data_;
  long piece_;
  long fail_at_;
  long overdeliver_;
  long pos_ = 0;
  long max_asked_ = 0;
};

class MemSink : public DataIterator {
 public:
  // A room of -1 takes everything. Otherwise writes stop once room bytes have been stored in
  // total, and Write returns the short count.
  explicit MemSink(long room = -1) : room_(room) {}
  long Read(void*, long) override { return 0; }
  long Write(const void* data, long n) override {
    long take = room_ < 0 ? n : std::min(n, room_ - static_cast<long>(out.size()));
    out.insert(out.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + take);
    return take;
  }
  std::vector<uint8_t> out;

 private:
  long room_;
};

enum class Coding { kRunLength, kDeflate };

// Encodes `data` into packets the way the sending machine does.
std::vector<std::vector<uint8_t>> Encode(Coding coding, const std::vector<uint8_t>& data, long capacity,
                                         long source_piece = 0) {
  // The context's singleton is reused across calls, so Reset must clear the previous transfer
  // before SetMode.
  TransPacket& p = coding == Coding::kDeflate ? static_cast<TransPacket&>(TransDeflateData::Sender())
                                              : static_cast<TransPacket&>(TransData::Sender());
  MemSource src(data, source_piece);
  p.Reset();
  p.SetMode(false, capacity);
  p.SetIterator(&src);
  // Lowered by each packet's data count and passed to HasMore, which bounds how far the encoder
  // may read.
  long remaining = static_cast<long>(data.size());
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> buf(static_cast<std::size_t>(capacity));
  while (p.HasMore(remaining)) {
    long n = p.Serialize(buf.data(), capacity);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, capacity);
    // A failing Serialize ends the loop rather than spinning.
    if (n <= 0) break;
    EXPECT_EQ(p.GetSize(), n);
    packets.emplace_back(buf.begin(), buf.begin() + n);
    remaining -= p.GetDataCount();
    EXPECT_GE(remaining, 0);
    // Stops an encoder that keeps emitting packets without consuming data.
    if (packets.size() > 10 * data.size() + 100) {
      ADD_FAILURE() << "no progress";
      break;
    }
  }
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(src.pos(), static_cast<long>(data.size())) << "the source is read exactly once through";
  return packets;
}

// Decodes packets the way the receiving machine does. False on a refused packet.
bool DecodeAll(const std::vector<std::vector<uint8_t>>& packets, long capacity, long expected,
               std::vector<uint8_t>& out) {
  MemSink sink;
  uint64_t received = 0;
  for (const auto& bytes : packets) {
    // The first two bytes are the little-endian id, and the factory builds the packet class for
    // it.
    uint16_t id = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    CMessage* m = MessageFactory::CreateMessage(id);
    auto* p = dynamic_cast<TransPacket*>(m);
    if (p == nullptr) return false;
    WireReader in(bytes.data() + 2, bytes.size() - 2);
    // The payload must be used exactly, and the packet number must equal the count received so far
    // modulo 65536.
    bool ok = p->Deserialize(in) && in.remaining() == 0 && TransPacket::NumberMatches(p->GetPacketNumber(), received);
    if (ok) {
      // Only the first packet sets the mode. For deflate this starts the context's uncompressor,
      // whose stream must carry on across the later packets.
      if (received == 0) p->SetMode(true, capacity);
      p->SetIterator(&sink);
      // expected shrinks by each packet's data count, so each packet may write only what is still
      // owed.
      p->SetExpected(expected);
      ok = p->Decode() == 1;
      expected -= p->GetDataCount();
    }
    // Each packet is released before the next, because received packets share the one response
    // slot.
    MessageFactory::ReleaseMessage(m);
    if (!ok) return false;
    ++received;
  }
  out = sink.out;
  return true;
}

// The output is fixed by the seed. runs gives run lengths of 1 to 300, short runs 1 to 4, and any
// unknown kind gives csv-like text cut to n bytes.
std::vector<uint8_t> Generate(const std::string& kind, std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> d(n);
  if (kind == "random") {
    for (auto& b : d) b = static_cast<uint8_t>(rng());
  } else if (kind == "zeros") {
    std::fill(d.begin(), d.end(), 0);
  } else if (kind == "runs" || kind == "short runs") {  // runs of random length, some over 127
    // Short runs (1 to 4 bytes) put windows of 64 bytes on both sides of
    // the literal-or-run choice.
    const uint32_t longest = kind == "runs" ? 300 : 4;
    std::size_t i = 0;
    while (i < n) {
      uint8_t v = static_cast<uint8_t>(rng());
      std::size_t len = 1 + rng() % longest;
      for (std::size_t k = 0; k < len && i < n; ++k) d[i++] = v;
    }
  } else {  // csv-like text
    std::string text;
    while (text.size() < n) {
      text += std::to_string(rng() % 100000) + ",ITEM" + std::to_string(rng() % 500) + ",\"" +
              std::string(rng() % 8, 'A' + static_cast<char>(rng() % 26)) + "\"," +
              std::to_string(rng() % 1000) + "\r\n";
    }
    // The text is at least n long here. The guard skips memcpy when n is 0.
    if (n != 0) std::memcpy(d.data(), text.data(), n);
  }
  return d;
}

class Packets : public ::testing::Test {
 protected:
  CommContext ctx_;
  CommContext::Scope scope_{ctx_};
};

// Serialises only the first run-length packet into a buffer 16 bytes larger than capacity. It
// returns an empty vector when Serialize gives 0 or less.
std::vector<uint8_t> OnePacket(const std::vector<uint8_t>& data, long capacity) {
  TransData& p = TransData::Sender();
  MemSource src(data);
  p.Reset();
  p.SetMode(false, capacity);
  p.SetIterator(&src);
  // The result is ignored; the call only hands the encoder the byte count it may read.
  p.HasMore(static_cast<long>(data.size()));
  std::vector<uint8_t> buf(static_cast<std::size_t>(capacity) + 16, 0xEE);
  long n = p.Serialize(buf.data(), capacity);
  if (n <= 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

TEST_F(Packets, RunLengthGoldenPackets) {
  // 300 equal bytes: one run record (b,127) (b,127) (b,46), pairs ended by 0.
  std::vector<uint8_t> run(300, 0x5A);
  // Header: number 0, payload 0x41 = 65 bytes, data count 0x12C = 300. The record's 0x41 marks a
  // run, and its counts 0x7F + 0x7F + 0x2E = 127 + 127 + 46 = 300.
  std::vector<uint8_t> expect = Hex("03 00 00 00 41 00 2C 01 00 00 41 5A 7F 5A 7F 5A 2E");
  expect.resize(10 + 65, 0);
  EXPECT_EQ(OnePacket(run, 2048), expect);

  // 10 bytes: one literal record of 10.
  std::vector<uint8_t> ten = Hex("01 02 03 04 05 06 07 08 09 0A");
  // The literal count 10 comes first, then the bytes. Payload length is 11 and data count is 10.
  EXPECT_EQ(OnePacket(ten, 2048), Hex("03 00 00 00 0B 00 0A 00 00 00 0A 01 02 03 04 05 06 07 08 09 0A"));

  // Nothing: one empty record.
  EXPECT_EQ(OnePacket({}, 2048), Hex("03 00 00 00 01 00 00 00 00 00 00"));

  // 64 alternating bytes: one 64-byte literal record, first byte 0x40.
  std::vector<uint8_t> alt(64);
  for (std::size_t i = 0; i < alt.size(); ++i) alt[i] = i % 2 ? 0xAA : 0x55;
  std::vector<uint8_t> lit = OnePacket(alt, 2048);
  // 10 header bytes plus one count byte 0x40 and 64 literal bytes.
  ASSERT_EQ(lit.size(), 10u + 65u);
  EXPECT_EQ(lit[10], 0x40);
  EXPECT_TRUE(std::equal(alt.begin(), alt.end(), lit.begin() + 11));

  // 200 alternating bytes: more than 30 changes in every window of 64, so
  // literal records of 64 then the rest.
  std::vector<uint8_t> alt200(200);
  for (std::size_t i = 0; i < alt200.size(); ++i) alt200[i] = i % 2 ? 1 : 2;
  std::vector<uint8_t> p = OnePacket(alt200, 2048);
  // Three full 65-byte records cover 192 bytes. The remaining 8 take a 9-byte record, giving 10 +
  // 195 + 9.
  ASSERT_EQ(p.size(), 10u + 3 * 65 + 9);
  EXPECT_EQ(p[10], 64);
  EXPECT_EQ(p[10 + 65], 64);
  EXPECT_EQ(p[10 + 130], 64);
  EXPECT_EQ(p[10 + 195], 8);
}

TEST_F(Packets, RunLengthCapacityEdges) {
  std::vector<uint8_t> data(500, 7);
  // At 74 nothing is written. At 75 the packet is a bare header with data count 0, and at 76 one
  // 65-byte run record fits.
  EXPECT_TRUE(OnePacket(data, 74).empty()) << "below 75: nothing written";
  EXPECT_EQ(OnePacket(data, 75), Hex("03 00 00 00 00 00 00 00 00 00")) << "75: header only";
  std::vector<uint8_t> one = OnePacket(data, 76);
  ASSERT_EQ(one.size(), 75u) << "76: exactly one record";
  EXPECT_EQ(one[10], 65);
}

TEST_F(Packets, RunLengthDecoderRejects) {
  struct Case { const char* name; std::string payload; uint32_t count; long sink_room; long expected; };
  const Case cases[] = {
      {"pair count 200", "41 05 C8", 200, -1, 1 << 20},
      {"pair count 128", "41 05 80", 128, -1, 1 << 20},
      {"first byte 66", "42 00", 0, -1, 1 << 20},
      {"first byte 0x80", "80", 0, -1, 1 << 20},
      {"literal past the payload", "05 01 02", 5, -1, 1 << 20},
      {"run record short", "41 05 03", 3, -1, 1 << 20},
      {"data count too large", "02 01 02", 3, -1, 1 << 20},
      {"data count too small", "02 01 02", 1, -1, 1 << 20},
      {"short write", "03 01 02 03", 3, 2, 1 << 20},
      {"more than expected", "03 01 02 03", 3, -1, 2},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> payload = Hex(c.payload);
    // Run records are padded to their full 65 bytes, so only the named fault can trip the decoder.
    if (payload[0] == 0x41) payload.resize(65, 0);  // a whole run record unless cut on purpose
    // Kept at 20 bytes so the run record ends early.
    if (std::string(c.name) == "run record short") payload.resize(20);
    // Packet number 0, then the u16 payload length and the u32 data count, all little-endian.
    std::vector<uint8_t> wire = Hex("00 00");
    wire.push_back(static_cast<uint8_t>(payload.size()));
    wire.push_back(static_cast<uint8_t>(payload.size() >> 8));
    for (int i = 0; i < 4; ++i) wire.push_back(static_cast<uint8_t>(c.count >> (8 * i)));
    wire.insert(wire.end(), payload.begin(), payload.end());
    // Decoding runs here without SetMode or the factory.
    TransData p;
    WireReader in(wire.data(), wire.size());
    ASSERT_TRUE(p.Deserialize(in)) << c.name;
    MemSink sink(c.sink_room);
    p.SetIterator(&sink);
    p.SetExpected(c.expected);
    EXPECT_EQ(p.Decode(), 0) << c.name;
  }
  // A header whose payload is not all there is refused at once.
  auto cut = Hex("00 00 10 00 10 00 00 00 01 02");
  TransData p;
  WireReader in(cut.data(), cut.size());
  // The header announces a 16-byte payload, but only 2 bytes follow.
  EXPECT_FALSE(p.Deserialize(in));
}

TEST_F(Packets, RoundTripsOverGeneratedData) {
  // Sizes sit around the 64-byte record edges, plus larger transfers that span many packets.
  const std::size_t sizes[] = {0, 1, 63, 64, 65, 126, 127, 128, 200, 4089, 4090, 4091, 8181, 100000};
  // 76 is the smallest capacity at which a run-length packet carries a record.
  const long capacities[] = {76, 256, 2048, 16384};
  uint32_t seed = 1;
  for (Coding coding : {Coding::kRunLength, Coding::kDeflate}) {
    for (const char* kind : {"random", "zeros", "runs", "csv"}) {
      for (std::size_t size : sizes) {
        std::vector<uint8_t> data = Generate(kind, size, seed++);
        for (long cap : capacities) {
          SCOPED_TRACE(std::string(coding == Coding::kDeflate ? "deflate " : "run-length ") + kind + " size " +
                       std::to_string(size) + " capacity " + std::to_string(cap));
          auto packets = Encode(coding, data, cap);
          // Only run-length must send no packet at all for empty data.
          if (coding == Coding::kRunLength && size == 0) {
            EXPECT_TRUE(packets.empty()) << "nothing to send: no packet";
          }
          std::vector<uint8_t> back;
          ASSERT_TRUE(DecodeAll(packets, cap, static_cast<long>(size), back));
          ASSERT_EQ(back, data);
        }
      }
    }
  }
}

// Every packet byte of seeded transfers, in both codings, every kind of data
// and several message sizes, folded into one CRC-32 per case: a faster
// coder that changes a single byte on the wire fails here.
TEST_F(Packets, GoldenPacketBytes) {
  struct Case {
    Coding coding;
    const char* kind;
    std::size_t size;
    long capacity;
    uint32_t crc;
  };
  const std::vector<Case> cases = {
      {Coding::kRunLength, "random", 300000, 2048, 0x398DD910},
      {Coding::kRunLength, "runs", 300000, 2048, 0xC1D8E716},
      {Coding::kRunLength, "csv", 300000, 2048, 0xB6DCDB87},
      {Coding::kRunLength, "zeros", 300000, 2048, 0xFAD5FB56},
      {Coding::kRunLength, "runs", 300000, 16384, 0xA1700C3E},
      {Coding::kRunLength, "random", 300000, 76, 0x95FB96BA},
      {Coding::kRunLength, "short runs", 300000, 2048, 0x14E72A2D},
      {Coding::kDeflate, "csv", 300000, 2048, 0xDE87AA14},
      {Coding::kDeflate, "random", 300000, 2048, 0x722CF637},
      {Coding::kDeflate, "runs", 300000, 16384, 0x52203C76},
      {Coding::kDeflate, "zeros", 300000, 256, 0x0E3760E4},
  };

  for (const Case& c : cases) {
    // Every case uses seed 4242, so each CRC depends only on coding, kind, size and capacity.
    const std::vector<uint8_t> data = Generate(c.kind, c.size, 4242);
    // zlib's crc32 with a null buffer returns the starting value.
    uLong crc = crc32(0, nullptr, 0);
    for (const auto& packet : Encode(c.coding, data, c.capacity))
      crc = crc32(crc, packet.data(), static_cast<uInt>(packet.size()));
    EXPECT_EQ(crc, c.crc) << c.kind << " " << c.capacity;
  }
}

// Large transfers are compressed on workers; the packets must be those of
// the single stream, byte for byte, whatever the data, the packet size, the
// way the source hands its bytes out, and where it fails.
TEST_F(Packets, ParallelDeflateGivesTheSingleStreamsBytes) {
  struct Outcome {
    std::vector<std::vector<uint8_t>> packets;
    long result = 0;  // of the packet that ended the loop
  };
  // Like Encode, but it runs through failures, keeping the result that ended the loop. It detaches
  // the source because the singleton outlives the local MemSource.
  auto run = [](const std::vector<uint8_t>& data, long cap, long piece, long fail_at) {
    TransDeflateData& p = TransDeflateData::Sender();
    MemSource src(data, piece, fail_at);
    p.Reset();
    p.SetMode(false, cap);
    p.SetIterator(&src);
    Outcome o;
    long remaining = static_cast<long>(data.size());
    std::vector<uint8_t> buf(static_cast<std::size_t>(cap));
    while (p.HasMore(remaining) && o.packets.size() < 100000) {
      o.result = p.Serialize(buf.data(), cap);
      if (o.result <= 0) break;
      o.packets.emplace_back(buf.begin(), buf.begin() + o.result);
      remaining -= p.GetDataCount();
    }
    p.SetIterator(nullptr);
    return o;
  };
  struct Case {
    const char* kind;
    std::size_t size;
    long cap;
    long piece;
    long fail_at;
  };
  std::vector<Case> cases;
  for (const char* kind : {"csv", "random", "runs", "short runs", "zeros"}) {
    // Capacities of assorted sizes, so packet boundaries fall at different places in the
    // compressed stream.
    for (long cap : {256L, 257L, 300L, 511L, 1000L, 2048L, 4099L, 8202L}) {
      cases.push_back({kind, 400000, cap, 0, -1});
    }
  }
  for (long piece : {13L, 700L, 2047L}) cases.push_back({"csv", 300000, 2048, piece, -1});
  // Source failures at several offsets, including the very first read.
  for (long fail_at : {0L, 1L, 65536L, 200000L}) cases.push_back({"csv", 300000, 2048, 0, fail_at});
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2048}, std::size_t{65536 + 7}, std::size_t{131072}}) {
    cases.push_back({"csv", size, 2048, 0, -1});
  }
  uint32_t seed = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " size " + std::to_string(c.size) + " capacity " + std::to_string(c.cap) +
                 " piece " + std::to_string(c.piece) + " fail at " + std::to_string(c.fail_at));
    const std::vector<uint8_t> data = Generate(c.kind, c.size, seed++);
    // A LONG_MAX minimum with 0 workers keeps the single stream.
    TransDeflateData::SetParallelForTest(LONG_MAX, 0);
    const Outcome single = run(data, c.cap, c.piece, c.fail_at);
    // A minimum of 0 with 3 workers sends every transfer to the workers.
    TransDeflateData::SetParallelForTest(0, 3);
    const Outcome parallel = run(data, c.cap, c.piece, c.fail_at);
    // Put back after every case, so no later case or test runs with three workers at a zero
    // minimum.
    TransDeflateData::SetParallelForTest(1 << 20, -1);
    // The result that stopped the loop must match too, so failures must happen at the same packet.
    EXPECT_EQ(parallel.result, single.result);
    ASSERT_EQ(parallel.packets.size(), single.packets.size());
    for (std::size_t i = 0; i < single.packets.size(); ++i) ASSERT_EQ(parallel.packets[i], single.packets[i]) << i;
  }
}

TEST_F(Packets, SourcesThatGiveLittleAtATimeStillRoundTrip) {
  std::vector<uint8_t> data = Generate("runs", 20000, 77);
  for (Coding coding : {Coding::kRunLength, Coding::kDeflate}) {
    // 13-byte reads make each encoder fill its staging area from many short reads.
    auto packets = Encode(coding, data, 2048, /*source_piece=*/13);
    std::vector<uint8_t> back;
    ASSERT_TRUE(DecodeAll(packets, 2048, 20000, back));
    EXPECT_EQ(back, data);
  }
}

TEST_F(Packets, DeflateStreamEndsWithTheLastPacket) {
  std::vector<uint8_t> data = Generate("csv", 100000, 5);
  auto packets = Encode(Coding::kDeflate, data, 2048);
  ASSERT_GT(packets.size(), 1u);
  // The stream is one zlib stream over all payloads; it ends in the last.
  std::vector<uint8_t> joined;
  // Payloads begin after the 10-byte header. Joined together they must form one complete zlib
  // stream.
  for (auto& p : packets) joined.insert(joined.end(), p.begin() + 10, p.end());
  // One spare byte lets any extra output show up in n.
  std::vector<uint8_t> plain(data.size() + 1);
  uLongf n = static_cast<uLongf>(plain.size());
  ASSERT_EQ(uncompress(plain.data(), &n, joined.data(), static_cast<uLong>(joined.size())), Z_OK);
  plain.resize(n);
  EXPECT_EQ(plain, data);
  EXPECT_FALSE(TransDeflateData::Sender().HasMore(0)) << "stream ended";
  // Each packet carries the number of its place.
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // The packet number is the little-endian u16 at bytes 2 and 3.
    EXPECT_EQ(packets[i][2] | (packets[i][3] << 8), static_cast<int>(i));
  }
}

TEST_F(Packets, DeflateOutputThatExactlyFillsThePacket) {
  // Tiny packets make deflate fill the space on nearly every call, leaving a
  // flush unfinished; the next packet must carry the rest.
  int exact_fills = 0;
  // 17 is the smallest capacity at which deflate Serialize writes anything.
  for (long cap = 17; cap <= 60; ++cap) {
    std::vector<uint8_t> data = Generate(cap % 2 ? "random" : "csv", 3000, static_cast<uint32_t>(cap));
    TransDeflateData& p = TransDeflateData::Sender();
    MemSource src(data);
    p.Reset();
    p.SetMode(false, cap);
    p.SetIterator(&src);
    long remaining = static_cast<long>(data.size());
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> buf(static_cast<std::size_t>(cap));
    while (p.HasMore(remaining)) {
      long n = p.Serialize(buf.data(), cap);
      ASSERT_GT(n, 0);
      // The packet is full and all input has been taken, yet the compressor still holds output, so
      // the next packet has to carry the rest.
      if (n == cap && TransCompressor::Instance().PendingInput() == 0 && TransCompressor::Instance().Pending()) {
        ++exact_fills;
      }
      packets.emplace_back(buf.begin(), buf.begin() + n);
      remaining -= p.GetDataCount();
      ASSERT_LT(packets.size(), 10000u) << "no progress";
    }
    std::vector<uint8_t> back;
    ASSERT_TRUE(DecodeAll(packets, cap, static_cast<long>(data.size()), back)) << cap;
    ASSERT_EQ(back, data) << cap;
  }
  EXPECT_GT(exact_fills, 0) << "the path was taken";
  EXPECT_EQ(TransDeflateData::Sender().Serialize(nullptr, 16), 0) << "no room for a flush: nothing";
}

TEST_F(Packets, DeflateDecoderRejects) {
  // Garbage instead of a zlib stream.
  std::vector<uint8_t> wire = Hex("00 00 04 00 10 00 00 00 DE AD BE EF");
  TransDeflateData p;
  WireReader in(wire.data(), wire.size());
  ASSERT_TRUE(p.Deserialize(in));
  // Deflate decoding needs SetMode to start the uncompressor.
  p.SetMode(true, 2048);
  MemSink sink;
  p.SetIterator(&sink);
  EXPECT_EQ(p.Decode(), 0);

  // A good stream whose data exceed what is expected, or that the sink
  // cannot take.
  std::vector<uint8_t> data = Generate("csv", 5000, 9);
  auto packets = Encode(Coding::kDeflate, data, 16384);
  std::vector<uint8_t> back;
  // 5000 bytes against an expectation of 4999: the one extra byte is refused.
  EXPECT_FALSE(DecodeAll(packets, 16384, 4999, back));
  // A sink that takes nothing, or only 100 bytes, makes the first packet's decode fail.
  for (long room : {0L, 100L}) {
    TransDeflateData q;
    WireReader r(packets[0].data() + 2, packets[0].size() - 2);
    ASSERT_TRUE(q.Deserialize(r));
    q.SetMode(true, 16384);
    MemSink small(room);
    q.SetIterator(&small);
    EXPECT_EQ(q.Decode(), 0) << room;
  }
  // Bytes after the end of the stream are not taken.
  std::vector<uint8_t> tail = packets.back();
  tail.push_back(0x00);
  // The payload length is rewritten to cover the extra byte, so Deserialize accepts the packet and
  // only the decoder can refuse it.
  tail[4] = static_cast<uint8_t>((tail.size() - 10) & 0xFF);
  tail[5] = static_cast<uint8_t>((tail.size() - 10) >> 8);
  std::vector<std::vector<uint8_t>> with_tail(packets.begin(), packets.end() - 1);
  with_tail.push_back(tail);
  EXPECT_FALSE(DecodeAll(with_tail, 16384, 5000, back));
}

TEST_F(Packets, EncodersNeverReadPastTheBytesToSend) {
  // The source holds more than announced: only the announced bytes go.
  std::vector<uint8_t> data = Generate("runs", 10000, 3);
  for (Coding coding : {Coding::kRunLength, Coding::kDeflate}) {
    TransPacket& p = coding == Coding::kDeflate ? static_cast<TransPacket&>(TransDeflateData::Sender())
                                                : static_cast<TransPacket&>(TransData::Sender());
    MemSource src(data);
    p.Reset();
    p.SetMode(false, 2048);
    p.SetIterator(&src);
    // Only 6000 of the 10000 bytes are announced, so the source must stop at offset 6000.
    long remaining = 6000;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> buf(2048);
    while (p.HasMore(remaining)) {
      long n = p.Serialize(buf.data(), 2048);
      ASSERT_GT(n, 0);
      packets.emplace_back(buf.begin(), buf.begin() + n);
      remaining -= p.GetDataCount();
      ASSERT_LT(packets.size(), 1000u) << "no progress";
    }
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(src.pos(), 6000);
    std::vector<uint8_t> back;
    ASSERT_TRUE(DecodeAll(packets, 2048, 6000, back));
    EXPECT_EQ(back, std::vector<uint8_t>(data.begin(), data.begin() + 6000));
  }
}

TEST_F(Packets, SourceFailuresFailThePacket) {
  std::vector<uint8_t> data = Generate("random", 9000, 4);
  std::vector<uint8_t> buf(2048);
  for (Coding coding : {Coding::kRunLength, Coding::kDeflate}) {
    for (long overdeliver : {0L, 1L}) {
      TransPacket& p = coding == Coding::kDeflate ? static_cast<TransPacket&>(TransDeflateData::Sender())
                                                  : static_cast<TransPacket&>(TransData::Sender());
      // Either reads fail from offset 5000 on, or every read claims one more byte than it copied.
      MemSource src(data, 0, overdeliver ? -1 : 5000, overdeliver);
      p.Reset();
      p.SetMode(false, 2048);
      p.SetIterator(&src);
      long remaining = static_cast<long>(data.size());
      long last = 0;
      // At most 100 packets per run.
      for (int i = 0; i < 100 && p.HasMore(remaining); ++i) {
        last = p.Serialize(buf.data(), 2048);
        if (last <= 0) break;
        remaining -= p.GetDataCount();
      }
      EXPECT_EQ(last, QKCOMM_INCOMPLETE) << "overdeliver " << overdeliver;
    }
  }
}

TEST_F(Packets, PacketNumbersWrapPastSixtyFiveThousand) {
  // About 70 000 run-length packets of one record each.
  std::vector<uint8_t> data(70000 * 64);
  std::mt19937 rng(11);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  auto packets = Encode(Coding::kRunLength, data, 76);
  ASSERT_GT(packets.size(), 65536u);
  // The 65537th packet, index 65536, carries number 0 again.
  EXPECT_EQ(packets[65536][2] | (packets[65536][3] << 8), 0);
  EXPECT_EQ(packets[65537][2] | (packets[65537][3] << 8), 1);
  std::vector<uint8_t> back;
  ASSERT_TRUE(DecodeAll(packets, 76, static_cast<long>(data.size()), back));
  EXPECT_EQ(back, data);
  // Only the low 16 bits of the count are compared, so a count of 65536 matches number 0, not 1.
  EXPECT_FALSE(TransPacket::NumberMatches(1, 65536));
  EXPECT_TRUE(TransPacket::NumberMatches(0, 65536));
}

TEST_F(Packets, DumpNamesThePacketNumber) {
  // Number 5, payload length 1, data count 0, and one payload byte, so GetSize is 10 + 1 = 11.
  std::vector<uint8_t> wire = Hex("05 00 01 00 01 00 00 00 00");
  TransData p;
  WireReader in(wire.data(), wire.size());
  ASSERT_TRUE(p.Deserialize(in));
  EXPECT_EQ(p.Dump(), "M[0x3]seq=5");
  EXPECT_EQ(p.GetSize(), 11);
}

TEST(PacketContexts, TwoConnectionsEncodeAtOnce) {
  std::vector<uint8_t> a = Generate("csv", 200000, 21);
  std::vector<uint8_t> b = Generate("runs", 150000, 22);
  bool ok_a = false, ok_b = false;
  // Each thread makes and enters its own CommContext, so each one gets its own sender singletons
  // and compressor state.
  auto run = [](const std::vector<uint8_t>* data, bool* ok) {
    CommContext ctx;
    CommContext::Scope scope(ctx);
    auto packets = Encode(Coding::kDeflate, *data, 2048);
    std::vector<uint8_t> back;
    *ok = DecodeAll(packets, 2048, static_cast<long>(data->size()), back) && back == *data;
  };
  std::thread ta(run, &a, &ok_a);
  std::thread tb(run, &b, &ok_b);
  ta.join();
  tb.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
}

}  // namespace
