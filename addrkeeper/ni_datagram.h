#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The Name-IP datagram (big-endian):
//   0  4  "MLSC"
//   4  4  payload length = 12 + n (the bytes from offset 8 on)
//   8  2  command (10 register, 20 name of an address, 30 address of a name)
//  10  2  second word, 0
//  12  4  IPv4 address, first octet first
//  16  4  name length n
//  20  n  terminal name, CP932 bytes, no terminator
namespace addrkeeper {

using IPv4 = std::array<uint8_t, 4>;

enum : uint16_t {
  NICMD_REGISTER = 10,
  NICMD_NAME_OF_IP = 20,
  NICMD_IP_OF_NAME = 30,
};

inline constexpr std::size_t kNIHeaderSize = 20;
// Longer datagrams are dropped unread.
inline constexpr std::size_t kNIMaxDatagram = 84;
inline constexpr std::size_t kNIMaxNameLength = 63;

struct NIRequest {
  uint16_t command = 0;
  uint16_t second = 0;
  IPv4 address{};
  std::string name;
};

bool CheckSignature(const uint8_t* bytes, std::size_t size);
uint32_t GetU32BE(const uint8_t* p);
void PutU32BE(uint8_t* p, uint32_t v);

// Builds a datagram (clients and tests).
std::vector<uint8_t> BuildNIDatagram(uint16_t command, const IPv4& address, const std::string& name);

// Per-datagram results; anything but kNIOk means: drop, no answer.
enum NIResult : int {
  kNIOk = 0,
  kNIBadSignature = -1,
  kNIBadLength = -4,
  kNIBadCommand = -5,
  kNIRegisterSendFailed = -6,
  kNINotIpOfName = -6,
  kNINeitherOrBoth = -7,
  kNIAnswerSendFailed = -8,
};

// Signature, then the lengths: L = 12 + n and the name inside the received
// bytes (computed without overflow). Trailing bytes are allowed.
int ParseNIRequest(const uint8_t* data, std::size_t size, NIRequest* out);

// A name the table and its XML file can hold: no control bytes, valid CP932.
bool IsStorableName(const std::string& cp932);

// Registration: a parsable datagram with 1..63 name bytes, command 10 and a
// storable name. kNIOk means: echo the received bytes, then register.
int CheckRegistration(const uint8_t* data, std::size_t size, NIRequest* out);

// Look-ups for a query, made by the caller under the table's shared lock.
struct NILookup {
  std::function<bool(const IPv4&, std::string*)> name_of_ip;
  std::function<bool(const std::string&, IPv4*)> ip_of_name;
};

// Query: the answer to send, or an error code (no answer).
//  20 (address set, n = 0): the name (under 64 bytes) goes to offset 16/20
//     and the answer is 20 + name bytes; unknown: the request unchanged.
//  30 (name set, address 0.0.0.0): the address, or 0.0.0.0, at offset 12.
int BuildQueryAnswer(const uint8_t* data, std::size_t size, const NILookup& lookup,
                     std::vector<uint8_t>* answer);

}  // namespace addrkeeper
