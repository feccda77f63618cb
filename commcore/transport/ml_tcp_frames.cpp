/*
 * Encodes and checks the byte formats the TCP transports exchange: the MLSC frame header, the
 * 8-byte discovery frame and the checksum of the 84-byte version reply. The header scanner is a
 * small state machine fed one byte at a time, so a receiver can find a frame start anywhere in a
 * stream; the other functions are stateless and work on fixed-size buffers.
 */
#include "commcore/transport/ml_tcp_frames.h"

namespace qk::tcp {

void EncodeMlscHeader(uint32_t length, uint8_t out[kMlscHeaderSize]) {
  for (int i = 0; i < 4; ++i) out[i] = kMlscMagic[i];
  // The length goes out little-endian: byte i takes bits 8i to 8i+7, so a length of 0x01020304
  // follows the magic as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(length >> (8 * i));
}

bool MlscHeaderScanner::Feed(uint8_t b) {
  if (matched_ < 4) {
    if (b == kMlscMagic[matched_]) {
      ++matched_;
      // The length is built with |= below, so it is zeroed on each magic match; no bits of an
      // earlier header survive into the next.
      length_ = 0;
    } else {
      // The breaking byte is dropped, not retried as a first 'M'.
      matched_ = 0;
    }
    return false;
  }
  // Here matched_ is 4 to 7, so the byte is shifted by 0, 8, 16 and 24 bits in turn.
  length_ |= static_cast<uint32_t>(b) << (8 * (matched_ - 4));
  if (++matched_ < 8) return false;
  // Back to 0 so the next byte starts a new header; length() keeps this header's value.
  matched_ = 0;
  return true;
}

DiscoveryFrame BuildDiscoveryFrame(uint8_t code, uint8_t kind, uint16_t id) {
  uint16_t complement = static_cast<uint16_t>(~id);
  return DiscoveryFrame{0x10,
                        0x10,
                        code,
                        kind,
                        static_cast<uint8_t>(id),
                        static_cast<uint8_t>(id >> 8),
                        static_cast<uint8_t>(complement),
                        static_cast<uint8_t>(complement >> 8)};
}

std::optional<DiscoveryFields> ParseDiscoveryFrame(const uint8_t* p, std::size_t n) {
  if (p == nullptr || n < kDiscoveryFrameSize || p[0] != 0x10 || p[1] != 0x10) return std::nullopt;
  uint8_t code = p[2];
  uint8_t kind = p[3];
  if (code != kDiscoveryRequest && code != kDiscoveryAccepted && code != kDiscoveryRefused)
    return std::nullopt;
  if (kind != DISCOVERY_CONNECT && kind != DISCOVERY_ONLY && kind != DISCOVERY_WITH_VERSION)
    return std::nullopt;
  uint16_t id = static_cast<uint16_t>(p[4] | (p[5] << 8));
  uint16_t complement = static_cast<uint16_t>(p[6] | (p[7] << 8));
  // Only true when every bit of the id differs from the complement: id 0x0001 needs 0xFFFE, as
  // BuildDiscoveryFrame writes it.
  if ((id ^ complement) != 0xFFFF) return std::nullopt;
  return DiscoveryFields{code, kind, id};
}

uint16_t VersionReplyChecksum(const uint8_t reply[kVersionReplySize]) {
  uint16_t sum = 0;
  // i runs 0, 2, ... 80, so 41 words cover bytes 0 to 81; the sum wraps modulo 65536 through the
  // cast.
  for (std::size_t i = 0; i < kVersionReplySize - 2; i += 2)
    sum = static_cast<uint16_t>(sum + (reply[i] | (reply[i + 1] << 8)));
  return static_cast<uint16_t>(~sum);
}

bool VersionReplyValid(const uint8_t reply[kVersionReplySize]) {
  uint16_t stored = static_cast<uint16_t>(reply[82] | (reply[83] << 8));
  return stored == VersionReplyChecksum(reply);
}

}  // namespace qk::tcp
