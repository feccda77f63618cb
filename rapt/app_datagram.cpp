/*
 * Packs and unpacks the quick-update datagram laid out in the header, and maps between update
 * priorities, application types, datagram kinds and terminal target names. DecodeAppDatagram
 * checks each length against the received size before it reads a byte at the offset that length
 * gives. EncodeAppDatagram writes the same offsets, so the two agree on the layout.
 */
#include "rapt/app_datagram.h"

#include <arpa/inet.h>
#include <strings.h>

namespace rapt {

int DecodeAppDatagram(const uint8_t* data, std::size_t size, SAppRequest* out) {
  if (data == nullptr || size < 4) return 0;
  const uint8_t type = data[0];
  if (type < kTypeQuery || type > kTypePushRequest) return 0;
  // The length byte must equal the received size exactly, so both trailing bytes and a short read
  // reject the datagram.
  if (data[1] != size) return 0;
  const uint8_t kind = data[2];
  if (kind != kKindXho && kind != kKindSb) return 0;
  const std::size_t lf = data[3];
  // Name, its 0 and the title's length byte.
  if (lf > kMaxFieldLength || 4 + lf + 2 > size) return 0;
  const std::size_t lt = data[5 + lf];
  // Title, its 0, major, minor and state.
  if (lt > kMaxFieldLength || 6 + lf + lt + 4 > size) return 0;
  const uint8_t state = data[9 + lf + lt];
  if (state < 1 || state > kStateNoUpdate) return 0;
  // Every byte read here was covered by the checks above; a null out validates the datagram
  // without copying anything.
  if (out) {
    out->kind = kind;
    out->filename.assign(reinterpret_cast<const char*>(data + 4), lf);
    out->title.assign(reinterpret_cast<const char*>(data + 6 + lf), lt);
    out->major = data[7 + lf + lt];
    out->minor = data[8 + lf + lt];
    out->state = state;
  }
  return type;
}

std::vector<uint8_t> EncodeAppDatagram(uint8_t type, const SAppRequest& r) {
  const std::size_t lf = r.filename.size(), lt = r.title.size();
  if (lf > kMaxFieldLength || lt > kMaxFieldLength) return {};
  std::vector<uint8_t> b;
  b.reserve(lf + lt + 10);
  b.push_back(type);
  // This fits in one byte, since the largest value is 63 + 63 + 10 = 136.
  b.push_back(uint8_t(lf + lt + 10));
  b.push_back(r.kind);
  b.push_back(uint8_t(lf));
  b.insert(b.end(), r.filename.begin(), r.filename.end());
  b.push_back(0);
  b.push_back(uint8_t(lt));
  b.insert(b.end(), r.title.begin(), r.title.end());
  b.push_back(0);
  b.push_back(r.major);
  b.push_back(r.minor);
  b.push_back(r.state);
  return b;
}

uint8_t StateOfPriority(int priority) {
  // Priority 2 gives state 3, while -1 or 4 gives 5.
  return priority >= 0 && priority <= 3 ? uint8_t(priority + 1) : kStateNoUpdate;
}

uint8_t KindOfAppType(int app_type) { return app_type == 0 || app_type == 2 ? kKindSb : kKindXho; }

int AppTypeOfKind(uint8_t kind) { return kind == kKindXho ? 1 : 0; }

const char* TargetNameOfType(int app_type) {
  switch (app_type) {
    case 0:
      return "1:Z_Apl.sb2";
    case 1:
      return "0:UPDATED.APP";
    case 2:
      return "1:Z_Apl.sb3";
    default:
      return nullptr;
  }
}

const char* TargetNameOfFile(std::string_view filename) {
  if (filename.size() < 4) return nullptr;
  // '.' is never the trail byte of a double-byte character, so the last four
  // bytes are the last four characters whenever they can match.
  const char* tail = filename.data() + filename.size() - 4;
  if (strncasecmp(tail, ".sb2", 4) == 0) return TargetNameOfType(0);
  if (strncasecmp(tail, ".xho", 4) == 0) return TargetNameOfType(1);
  if (strncasecmp(tail, ".sb3", 4) == 0) return TargetNameOfType(2);
  return nullptr;
}

bool ParseAddress(std::string_view text, uint32_t* ip) {
  if (text.size() > 15) return false;
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
  // s_addr holds the octets in network order in memory, so b[0] is the first octet, and it lands
  // in the lowest byte whatever the host's byte order.
  if (ip) *ip = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

}  // namespace rapt
