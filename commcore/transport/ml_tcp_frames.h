#pragma once
// Byte formats of the TCP transports.
//
// "MLSC" socket frame (one per message, both directions):
//   "MLSC" | u32 payload length LE | payload (one serialised message)
//
// Discovery frame (8 bytes; a UDP datagram to port 65005 before a TCP
// connect, and on serial lines and LAN connections inside the discovery
// exchange):
//   0x10 | 0x10 | code (5 ENQ, 6 ACK, 21 NAK) | kind ('C', 'D', 'E') |
//   u16 terminal id LE (0xFFFF = any) | u16 ones' complement of the id LE
// A reply of kind 'E' is followed by 84 bytes: the 80-byte version
// information, 2 more bytes and a u16 checksum (see VersionReplyChecksum).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "commcore/transport/middle_layer.h"

namespace qk::tcp {

constexpr uint8_t kMlscMagic[4] = {'M', 'L', 'S', 'C'};
constexpr std::size_t kMlscHeaderSize = 8;

// UDP port of the terminal that receives the discovery datagram.
constexpr uint16_t kDiscoveryUdpPort = 65005;

// Codes of the discovery frame.
enum DiscoveryCode : uint8_t {
  kDiscoveryRequest = 5,    // ENQ
  kDiscoveryAccepted = 6,   // ACK
  kDiscoveryRefused = 21,   // NAK
};

constexpr std::size_t kDiscoveryFrameSize = 8;
constexpr std::size_t kVersionReplySize = 84;  // after a kind-'E' reply

using DiscoveryFrame = std::array<uint8_t, kDiscoveryFrameSize>;

// Writes the 8-byte header of a frame carrying `length` payload bytes.
void EncodeMlscHeader(uint32_t length, uint8_t out[kMlscHeaderSize]);

// Finds a frame start in a byte stream, one byte at a time. A byte that
// breaks a partial "MLSC" match is dropped, not tried as a new first byte,
// so "MMLSC" is no frame start: peers expect exactly this scan.
class MlscHeaderScanner {
 public:
  // Feeds one byte; true once the whole header is in (then length() holds).
  bool Feed(uint8_t b);
  uint32_t length() const { return length_; }
  // Header bytes taken so far (0-7): the header lacks 8 - matched() more.
  int matched() const { return matched_; }
  void Reset() { matched_ = 0; }

 private:
  int matched_ = 0;  // 0-4 magic bytes, then 5-8 length bytes
  uint32_t length_ = 0;
};

// A discovery frame: 0x10, 0x10, code, kind, id, ~id.
DiscoveryFrame BuildDiscoveryFrame(uint8_t code, uint8_t kind, uint16_t id);

struct DiscoveryFields {
  uint8_t code;
  uint8_t kind;
  uint16_t id;
};
// The fields of an 8-byte frame; nothing when the lead bytes are not 0x10
// 0x10, the code or kind is unknown, or the id and its complement disagree.
std::optional<DiscoveryFields> ParseDiscoveryFrame(const uint8_t* p, std::size_t n);

// Checksum of the 84-byte version reply: the ones' complement of the 16-bit
// sum of its first 82 bytes taken as 41 little-endian words.
uint16_t VersionReplyChecksum(const uint8_t reply[kVersionReplySize]);
// The last two bytes of `reply` hold the checksum of the 82 before them.
bool VersionReplyValid(const uint8_t reply[kVersionReplySize]);

}  // namespace qk::tcp
