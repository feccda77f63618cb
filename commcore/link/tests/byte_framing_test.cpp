/*
 * Tests the FCS and the byte framing's encoder and parser. Rx feeds encoded bytes into a framing
 * without a driver in chunks, and calls DispatchQueued whenever Parse pauses. It records each
 * dispatched status and releases the descriptor at once. The cases trace the exact encoded layout
 * and escaping, one status per malformed input, the code-8 trimming, and parse pauses when the
 * frame ring is full. A last case checks that seeded random noise never costs a clean frame.
 */
#include "commcore/link/byte_framing.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "commcore/link/fcs16.h"

namespace qk::link {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(uint8_t(x));
  return out;
}

struct Got {
  int status;
  Bytes frame;
};

// A framing fed directly, recording what it dispatches.
struct Rx {
  ByteFraming fr{nullptr};
  std::vector<Got> got;
  explicit Rx(int code = 5) {
    fr.Start([this](int d, int s, int len, const uint8_t* f) {
      // Frame bytes are copied only for status 0 and -13, the statuses that deliver the frame
      // contents; other statuses record an empty frame.
      got.push_back({s, Bytes(f, f + (s == 0 || s == -13 ? len : 0))});
      fr.Release(d);
    });
    // Code 5 with a preamble of 5 matches what LowLayer::StartLink sets for a 115200 open speed.
    fr.SetLink(code, 5);
  }
  // Feeds everything, dispatching whenever the framing pauses.
  void Feed(const Bytes& in, size_t chunk) {
    size_t off = 0;
    while (off < in.size()) {
      size_t n = std::min(chunk, in.size() - off);
      size_t used = fr.Parse(in.data() + off, n);
      off += used;
      fr.DispatchQueued();
      // After dispatch has freed room, Parse must consume at least one byte of a non-empty chunk;
      // a zero would make this loop spin forever.
      ASSERT_TRUE(used > 0 || n == 0) << "parser stalled";
    }
    fr.DispatchQueued();
  }
};

Bytes Enc(const Bytes& f, int preamble = 5) { return ByteFraming::Encode(f.data(), f.size(), preamble); }

TEST(Fcs16, StandardVectorAndResidue) {
  const std::string s = "123456789";
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  uint16_t fcs = Fcs16(kFcsInit, p, s.size());
  EXPECT_EQ(uint16_t(~fcs), 0x906E);
  // Appending the complemented FCS low byte first must bring the register to the fixed residue
  // kFcsGood.
  uint8_t tail[2] = {uint8_t(~fcs & 0xFF), uint8_t((~fcs >> 8) & 0xFF)};
  EXPECT_EQ(Fcs16(fcs, tail, 2), kFcsGood);
}

TEST(ByteFraming, EncodesByteExact) {
  const std::string s = "123456789";
  Bytes f(s.begin(), s.end());
  // Expected layout: five 0xFF preamble bytes, 0xC0 begin, the data, the complemented FCS low byte
  // first (0x6E then 0x90), and the 0xC1 end.
  Bytes want = B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0});
  want.insert(want.end(), f.begin(), f.end());
  for (int b : {0x6E, 0x90, 0xC1}) want.push_back(uint8_t(b));
  EXPECT_EQ(Enc(f), want);
  // Data bytes 0x7D, 0xC0, 0xC1 are escaped; a preamble of 10 at start-up.
  Bytes e = Enc(B({0x01, 0x7D, 0xC0, 0xC1}), 10);
  Bytes head(e.begin(), e.begin() + 17);
  EXPECT_EQ(head, B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0x01, 0x7D, 0x5D, 0x7D, 0xE0,
                     0x7D}));
  EXPECT_EQ(e[17], 0xE1);
}

TEST(ByteFraming, EscapeRoundTripIncludingAnFcsByteOfC1) {
  // Find a frame whose complemented FCS has a byte 0xC1.
  Bytes f;
  // Varies the last two data bytes until an FCS byte equals 0xC1, so escaping of FCS bytes is
  // exercised too.
  for (int x = 0; x < 0x10000 && f.empty(); ++x) {
    Bytes c = B({0x02, 0xB3, x & 0xFF, x >> 8});
    uint16_t fcs = uint16_t(~Fcs16(kFcsInit, c.data(), c.size()));
    if ((fcs & 0xFF) == 0xC1 || (fcs >> 8) == 0xC1) f = c;
  }
  ASSERT_FALSE(f.empty());
  Bytes e = Enc(f);
  // Exactly one unescaped 0xC1: the end byte.
  int ends = 0;
  for (size_t i = 0; i < e.size(); ++i)
    if (e[i] == 0xC1) ++ends;
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(e.back(), 0xC1);
  Bytes payload = B({0x01, 0x00, 0x7D, 0xC0, 0xC1, 0x5D, 0xE0, 0xE1, 0xFF});
  for (const Bytes& frame : {f, payload}) {
    Rx rx;
    rx.Feed(Enc(frame), 1);
    ASSERT_EQ(rx.got.size(), 1u);
    EXPECT_EQ(rx.got[0].status, 0);
    EXPECT_EQ(rx.got[0].frame, frame);
  }
}

TEST(ByteFraming, StatusTableByteByByteAndInOneBatch) {
  const Bytes good = B({0x01, 0x39});
  const Bytes good_enc = Enc(good);
  Bytes bad_fcs = good_enc;
  // Flips the lowest bit of the byte just before the end byte, which is part of the FCS.
  bad_fcs[bad_fcs.size() - 2] ^= 0x01;
  Bytes too_long = B({0xC0});
  // One byte more than kFrameMax between begin and end must give -11, not a truncated frame.
  too_long.insert(too_long.end(), ByteFraming::kFrameMax + 1, 0x11);
  too_long.push_back(0xC1);

  struct Row {
    const char* name;
    Bytes in;
    std::vector<int> statuses;
  } rows[] = {
      {"good", good_enc, {0}},
      {"repeated begin byte", [&] { Bytes b = good_enc; b.insert(b.begin() + 5, 0xC0); return b; }(), {0}},
      {"three bytes only", B({0xC0, 0x01, 0x02, 0x03, 0xC1}), {-3}},
      {"begin inside a frame starts a new frame",
       [&] { Bytes b = B({0xC0, 0x01, 0x02}); b.insert(b.end(), good_enc.begin() + 5, good_enc.end()); return b; }(), {-4, 0}},
      {"two escapes", B({0xC0, 0x01, 0x7D, 0x7D, 0x02}), {-5}},
      {"end after escape", B({0xC0, 0x01, 0x02, 0x7D, 0xC1}), {-6}},
      {"fcs error", bad_fcs, {-13}},
      {"too long", too_long, {-11}},
      {"stray end byte outside a frame discards only itself",
       [&] { Bytes b = B({0xC1, 0xFF, 0xC1}); b.insert(b.end(), good_enc.begin(), good_enc.end()); return b; }(), {0}},
      {"noise before the preamble", [&] { Bytes b = B({0x12, 0x7D, 0x00}); b.insert(b.end(), good_enc.begin(), good_enc.end()); return b; }(), {0}},
  };
  for (const Row& r : rows) {
    // Every row runs twice: byte by byte, then as a single Parse call, so the parser state carried
    // across calls gives the same result.
    for (size_t chunk : {size_t(1), r.in.size()}) {
      SCOPED_TRACE(std::string(r.name) + (chunk == 1 ? " / byte by byte" : " / one batch"));
      Rx rx;
      rx.Feed(r.in, chunk);
      std::vector<int> st;
      for (auto& g : rx.got) st.push_back(g.status);
      EXPECT_EQ(st, r.statuses);
      for (auto& g : rx.got) {
        if (g.status != 0) continue;
        EXPECT_EQ(g.frame, good);
      }
    }
  }
}

TEST(ByteFraming, AtCode8ThePeersTwoBytesBeforeTheFcsAreDropped) {
  Rx rx(8);
  // At code 8, 0xAA and 0xBB are dropped and only address and control arrive, with status 0.
  rx.Feed(Enc(B({0x02, 0x37, 0xAA, 0xBB})), 64);
  ASSERT_EQ(rx.got.size(), 1u);
  EXPECT_EQ(rx.got[0].frame, B({0x02, 0x37}));
}

TEST(ByteFraming, ManySmallFramesInOneBatchAreAllDelivered) {
  // Far more frames in one batch than the ring holds: parsing pauses, the
  // rest waits for the dispatch, nothing is lost or overwritten.
  Bytes in;
  std::vector<Bytes> sent;
  for (int i = 0; i < 200; ++i) {
    // The low nibble cycles 1..15 like a sequence number, and the third byte numbers the frame, so
    // order and loss both show.
    Bytes f = B({0x01, 0x10 | (i % 15 + 1), i & 0xFF});
    sent.push_back(f);
    Bytes e = Enc(f, 0);
    in.insert(in.end(), e.begin(), e.end());
  }
  Rx rx;
  rx.Feed(in, in.size());
  ASSERT_EQ(rx.got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(rx.got[i].frame, sent[i]) << i;
}

TEST(ByteFraming, LongFramesBackToBackWithoutReleaseNeverOverflow) {
  ByteFraming fr(nullptr);
  std::vector<int> held;
  fr.Start([&](int d, int, int, const uint8_t*) { held.push_back(d); });
  fr.SetLink(5, 5);
  // Each frame is kFrameMax - 2 bytes, so three fit in the ring while their descriptors are held
  // and the fourth makes Parse pause.
  Bytes big(ByteFraming::kFrameMax - 2, 0x42);
  big[0] = 0x01;
  big[1] = 0x01;
  Bytes in;
  for (int i = 0; i < 5; ++i) {
    Bytes e = Enc(big, 0);
    in.insert(in.end(), e.begin(), e.end());
  }
  size_t used = fr.Parse(in.data(), in.size());
  EXPECT_LT(used, in.size());  // paused: no room for a fourth frame
  fr.DispatchQueued();
  EXPECT_EQ(held.size(), 3u);
  // With all descriptors still held, Parse consumes nothing.
  EXPECT_EQ(fr.Parse(in.data() + used, in.size() - used), 0u);  // still held
  for (int d : held) fr.Release(d);
  held.clear();
  EXPECT_EQ(fr.Parse(in.data() + used, in.size() - used), in.size() - used);
  fr.DispatchQueued();
  EXPECT_EQ(held.size(), 2u);
}

TEST(ByteFraming, SeededHostileStreamLosesNoGoodFrame) {
  // A fixed seed keeps each round's stream identical from run to run.
  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  for (int round = 0; round < 40; ++round) {
    Bytes in;
    std::vector<Bytes> sent;
    for (int k = 0; k < 60; ++k) {
      // Noise rich in delimiters and escapes, then a clean frame.
      int noise = pick(300);
      for (int i = 0; i < noise; ++i) {
        static const uint8_t special[] = {0xC0, 0xC1, 0x7D, 0xFF};
        in.push_back(pick(3) == 0 ? special[pick(4)] : uint8_t(rng()));
      }
      in.push_back(0xC1);  // ends any frame the noise left open
      // Frames are mostly 2..65 bytes, and about one in ten is up to 40001 bytes long, so the
      // too-long path also meets noise.
      Bytes f(size_t(2 + pick(pick(10) == 0 ? 40000 : 64)));
      for (auto& b : f) b = uint8_t(rng());
      Bytes e = Enc(f, pick(6));
      in.insert(in.end(), e.begin(), e.end());
      // Only frames whose data plus the 2 FCS bytes fit within kFrameMax are expected to arrive.
      if (f.size() + 2 <= size_t(ByteFraming::kFrameMax)) sent.push_back(f);
    }
    Rx rx;
    size_t off = 0;
    while (off < in.size()) {
      size_t n = std::min(size_t(1 + pick(3000)), in.size() - off);
      off += rx.fr.Parse(in.data() + off, n);
      rx.fr.DispatchQueued();
    }
    // Every clean frame arrives, in order; noise may add frames of its own.
    size_t j = 0;
    // Matches the expected frames as an ordered subsequence, since noise can form extra frames of
    // its own.
    for (auto& g : rx.got)
      if (j < sent.size() && g.status == 0 && g.frame == sent[j]) ++j;
    EXPECT_EQ(j, sent.size()) << "round " << round;
  }
}

}  // namespace
}  // namespace qk::link
