#pragma once
// The quick-update datagram that terminals and the PC exchange over UDP, the
// request record built from it, and the fixed mappings between the
// datagram's fields and the update store's values.
//
// Datagram (single bytes unless noted; Lf and Lt at most 63):
//   0 type: 1 query (terminal to PC), 2 answer (PC to terminal),
//           3 push request (terminal to PC)
//   1 total length in bytes (Lf + Lt + 10)
//   2 kind: 1 ".xho" application, 2 ".sb2"/".sb3" application
//   3 Lf, then Lf bytes of file name and a 0
//   5 + Lf: Lt, then Lt bytes of title and a 0
//   7 + Lf + Lt: version major, minor, state (1 to 5)
// Names and titles are the terminals' CP932 bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rapt {

enum AppDatagramType : uint8_t {
  kTypeQuery = 1,
  kTypeAnswer = 2,
  kTypePushRequest = 3,
};

enum AppKind : uint8_t {
  kKindXho = 1,  // ".xho" application
  kKindSb = 2,   // ".sb2" or ".sb3" application
};

// The longest name or title a datagram field carries.
inline constexpr std::size_t kMaxFieldLength = 63;
// The most bytes read from the socket for one datagram.
inline constexpr std::size_t kMaxReceive = 256;
// Answer state meaning "nothing to update".
inline constexpr uint8_t kStateNoUpdate = 5;

// One received (or to be sent) datagram's fields with the sender's address.
struct SAppRequest {
  std::string address;   // dotted IPv4 text of the terminal
  uint8_t kind = 0;      // AppKind
  std::string filename;  // at most kMaxFieldLength bytes
  std::string title;     // at most kMaxFieldLength bytes
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t state = 0;  // 1 to 5
};

// Reads a datagram of `size` received bytes into `out` (all fields but the
// address). Returns its type (1 to 3), or 0 when it is not valid: a type
// other than 1 to 3, a length byte that differs from `size`, a kind other
// than 1 or 2, a name or title longer than 63 bytes or reaching past the
// datagram, or a state other than 1 to 5. `out` is untouched then.
int DecodeAppDatagram(const uint8_t* data, std::size_t size, SAppRequest* out);

// The datagram of `type` carrying the fields of `r`; empty when a name or
// title is longer than 63 bytes (it is refused, never cut).
std::vector<uint8_t> EncodeAppDatagram(uint8_t type, const SAppRequest& r);

// The answer state of an update priority: 0..3 give 1..4, anything else 5.
uint8_t StateOfPriority(int priority);
// The datagram kind of an application type: 2 for ".sb2" (0) and ".sb3"
// (2), 1 for any other.
uint8_t KindOfAppType(int app_type);
// The application type a terminal reports with a kind: ".xho" (1) for kind
// 1, ".sb2" (0) otherwise.
int AppTypeOfKind(uint8_t kind);

// Where an application goes on the terminal: by application type ("1:Z_Apl.sb2"
// for 0, "0:UPDATED.APP" for 1, "1:Z_Apl.sb3" for 2), or by the last four
// characters of a file name (".sb2", ".xho", ".sb3" without regard to case).
// Null for anything else.
const char* TargetNameOfType(int app_type);
const char* TargetNameOfFile(std::string_view filename);

// Dotted IPv4 text -> the store's 32-bit address (first octet in the lowest
// byte; GetIPString of the library goes the other way). False for text that
// is not four decimal octets.
bool ParseAddress(std::string_view text, uint32_t* ip);

}  // namespace rapt
