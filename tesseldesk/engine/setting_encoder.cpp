#include "tesseldesk/engine/setting_encoder.h"

#include <cstdint>

namespace tesseldesk {
namespace {

// Byte value -> rank. This table must be the terminals' own. Fixed rows: NUL
// 0; '0'-'9' 1-10; 'A'-'U' 11-31; blank 32; 'V'-'Z' 33-37; 'a'-'j' 38-47;
// 0x80-0xFF 128-255. Every other entry (the bytes and ranks that these rows
// do not pair, and the order within 0x80-0xFF) is a fixed point: each byte
// keeps its own value as rank.
// clang-format off
constexpr std::array<unsigned char, 256> kRank = {
    0x00, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x41, 0x42, 0x43, 0x44, 0x45,  // bytes 0x00-0x0F
    0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55,  // bytes 0x10-0x1F
    0x20, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A,  // bytes 0x20-0x2F
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,  // bytes 0x30-0x3F
    0x40, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,  // bytes 0x40-0x4F
    0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x21, 0x22, 0x23, 0x24, 0x25, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,  // bytes 0x50-0x5F
    0x60, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,  // bytes 0x60-0x6F
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F,  // bytes 0x70-0x7F
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,  // bytes 0x80-0x8F
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F,  // bytes 0x90-0x9F
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,  // bytes 0xA0-0xAF
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,  // bytes 0xB0-0xBF
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,  // bytes 0xC0-0xCF
    0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,  // bytes 0xD0-0xDF
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,  // bytes 0xE0-0xEF
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,  // bytes 0xF0-0xFF
};
// clang-format on

constexpr bool IsInvolution(const std::array<unsigned char, 256>& t) {
  for (int b = 0; b < 256; ++b)
    if (t[t[b]] != b) return false;
  return true;
}
static_assert(IsInvolution(kRank), "the rank table must be its own inverse");
static_assert(kRank[0x00] == 0 && kRank['0'] == 1 && kRank['9'] == 10 && kRank['A'] == 11 &&
              kRank['U'] == 31 && kRank[' '] == 32 && kRank['V'] == 33 && kRank['Z'] == 37 &&
              kRank['a'] == 38 && kRank['j'] == 47);

// Class of a rank: 0 below 4, else floor(log2 r) - 1.
constexpr int RankClass(unsigned r) {
  int k = 0;
  while (r >= 8u) {
    r >>= 1;
    ++k;
  }
  return r >= 4u ? k + 1 : k;
}
static_assert(RankClass(3) == 0 && RankClass(4) == 1 && RankClass(15) == 2 && RankClass(16) == 3 &&
              RankClass(127) == 5 && RankClass(128) == 6 && RankClass(255) == 6);

// Appends bits in 7-bit groups from byte 5 on; a group goes out when it is
// complete. A group that would land at or past `capacity` marks overflow and
// is not written.
class GroupWriter {
 public:
  GroupWriter(unsigned char* out, int capacity) : out_(out), capacity_(capacity) {}

  void Put(unsigned bit) {
    acc_ = (acc_ << 1) | (bit & 1u);
    if (++bits_ == 7) {
      if (pos_ < capacity_) {
        out_[pos_] = static_cast<unsigned char>(acc_);
      } else {
        overflow_ = true;
      }
      ++pos_;
      acc_ = 0;
      bits_ = 0;
    }
  }
  // `count` bits of `value`, most significant first.
  void PutMsbFirst(unsigned value, int count) {
    for (int i = count - 1; i >= 0; --i) Put(value >> i);
  }
  int groups() const { return pos_ - kDataStart; }
  int end() const { return pos_; }
  bool overflow() const { return overflow_; }

  static constexpr int kDataStart = 5;

 private:
  unsigned char* out_;
  int capacity_;
  int pos_ = kDataStart;
  unsigned acc_ = 0;
  int bits_ = 0;
  bool overflow_ = false;
};

// Writes the coded stream; false when it stops paying (the groups pass the
// bound 7 * (4 + m) > 8 * n after some source byte) or overflows.
bool CodedPass(const unsigned char* record, int n, GroupWriter& w) {
  const int64_t bound = 8 * static_cast<int64_t>(n);
  for (int i = 0; i < n; ++i) {
    const unsigned r = kRank[record[i]];
    const int k = RankClass(r);
    if (k == 0) {
      w.Put(1);
    } else {
      w.PutMsbFirst(0, k);
    }
    w.PutMsbFirst(r, k + 2);  // the k + 2 lowest bits of r
    if (w.overflow() || 7 * (4 + static_cast<int64_t>(w.groups())) > bound) return false;
  }
  return true;
}

void RawPass(const unsigned char* record, int n, GroupWriter& w) {
  for (int i = 0; i < n && !w.overflow(); ++i) {
    const unsigned r = kRank[record[i]];
    for (int b = 0; b < 8; ++b) w.Put(r >> b);
  }
}

}  // namespace

const std::array<unsigned char, 256>& SettingRankTable() { return kRank; }

int EncodeSettingData(const unsigned char* record, int n, unsigned char* out, int capacity) {
  if (record == nullptr || n < kSettingRecordMinLength || n > kSettingRecordMaxLength) return -1;
  if (out == nullptr || static_cast<int64_t>(n) + 5 > capacity) return -2;

  out[1] = static_cast<unsigned char>((n >> 21) & 0x7F);
  out[2] = static_cast<unsigned char>((n >> 14) & 0x7F);
  out[3] = static_cast<unsigned char>((n >> 7) & 0x7F);
  out[4] = static_cast<unsigned char>(n & 0x7F);

  GroupWriter coded(out, capacity);
  bool use_coded = CodedPass(record, n, coded);
  // A coded pass that overflowed would either have gone on coded (longer
  // still) or been abandoned for the raw pass, which is longer than any coded
  // prefix that stayed within the bound; neither fits.
  if (coded.overflow()) return -2;

  GroupWriter raw(out, capacity);
  GroupWriter& w = use_coded ? coded : raw;
  out[0] = use_coded ? 0x7F : 0x3F;
  if (!use_coded) RawPass(record, n, raw);
  w.PutMsbFirst(0, 7);  // padding; a partial group after it is dropped
  if (w.overflow() || w.end() >= capacity) return -2;
  out[w.end()] = 0;
  return w.end();
}

}  // namespace tesseldesk
